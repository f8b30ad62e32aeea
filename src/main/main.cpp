#include "main/program.hpp"

// The command line is not read.
int main() {
  return tapwick::run_program();
}
