#include "main/abort_report.hpp"
#include "main/process.hpp"
#include "main/program.hpp"

// The command line is not read.
int main() {
  tapwick::prepare_process();
  tapwick::install_abort_report();
  return tapwick::run_program();
}
