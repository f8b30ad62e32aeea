// usbip_load: runs the load scenarios against one or more running USB/IP servers, one server at a
// time, and prints every figure side by side with the ratio of the first server to the second.
//
//   usbip_load --server tapwick=3240:PID --server floor=3241:PID [--server floor-epoll=3242:PID:a,b,c]
//   [--smoke] [--figures FILE]
//   usbip_load --keyboards 256 --server tapwick=3240:PID --server floor-epoll=3243:PID:g
//   [--smoke] [--reference FILE]
//
// A server of several keyboards (--keyboards N) is measured in (f) and (g); (f) sets its CPU per
// keyboard against the one-keyboard figure of (a) that an earlier run saved with --figures.
//
// The exit status is 1 when any reply was invalid, any connection went unserved or a server
// died; never because of a timing.

#include <fmt/format.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "load/connection_pool.hpp"
#include "load/keyboard_lab.hpp"
#include "load/latency_summary.hpp"
#include "load/lockstep_client.hpp"
#include "load/queued_polls.hpp"
#include "load/server_sampler.hpp"

namespace usbip_load {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Server {
  std::string name;
  std::uint16_t port = 0;
  pid_t pid = 0;
  std::string scenarios{};  // the scenarios it is measured in, as "a,c"; empty for all

  [[nodiscard]] bool measured_in(std::string_view scenario) const {
    return scenarios.empty() ||
           fmt::format(",{},", scenarios).find(fmt::format(",{},", scenario)) != std::string::npos;
  }
};

struct Plan {
  milliseconds idle{10s};
  // Long enough that the chord waiting when the host attaches weighs little against the steady
  // four completions every five seconds.
  milliseconds attached{60s};
  // Polls the attached host keeps in flight: Linux keeps one, other hosts several.
  std::vector<std::size_t> polls{1, 2, 4};
  milliseconds lockstep{10s};
  milliseconds loop{10s};
  std::vector<std::size_t> loop_connections{1, 20, 200};
  // Client threads of (c), each with its share of the connections in a pool of its own.
  std::size_t client_threads = 1;
  std::size_t idle_connections = 10'000;
  milliseconds churn_warm_up{5s};
  milliseconds churn{30s};
  // A server of several keyboards: (f) a host on each at rest, (g) the device list over many
  // connections.
  std::size_t keyboards = 1;
  milliseconds lab{60s};
  std::size_t lab_list_connections = 200;
  // One client thread reads and checks a list of 256 keyboards about as fast as either server
  // sends it; with four the servers are the bottleneck.
  std::vector<std::size_t> lab_list_client_threads{1, 4};
  bool smoke = false;

  static Plan smoke_plan() {
    return Plan{.idle = 300ms,
                .attached = 500ms,
                .polls = {1, 2, 4},
                .lockstep = 500ms,
                .loop = 500ms,
                .loop_connections = {1, 20, 200},
                .idle_connections = 200,
                .churn_warm_up = 200ms,
                .churn = 500ms,
                .lab = 500ms,
                .smoke = true};
  }
};

// One line of the table: a figure of one scenario, one value per server.
struct Row {
  std::string scenario;
  std::string figure;
  std::vector<std::optional<double>> values;
  int decimals = 0;
  std::string target;  // what the first server must reach, as text; empty when none
  std::optional<bool> met;
};

class Report {
 public:
  explicit Report(std::size_t servers) : servers_(servers) {}

  Row& row(std::string scenario, std::string figure, int decimals) {
    rows_.push_back(Row{std::move(scenario),
                        std::move(figure),
                        std::vector<std::optional<double>>(servers_),
                        decimals,
                        {},
                        {}});
    return rows_.back();
  }

  Row& find(std::string_view scenario, std::string_view figure) {
    for (Row& existing : rows_) {
      if (existing.scenario == scenario && existing.figure == figure) return existing;
    }
    throw std::logic_error("no such row");
  }

  void failure(std::string_view server, std::string_view scenario, std::string_view text) {
    failures_.push_back(fmt::format("{} {}: {}", server, scenario, text));
  }

  [[nodiscard]] bool clean() const { return failures_.empty(); }

  // The first server's figures, one a line: scenario, figure and value, separated by tabs.
  void save(const std::string& path) const {
    std::ofstream out(path);
    for (const Row& line : rows_) {
      if (line.values.empty() || !line.values[0]) continue;
      out << line.scenario << '\t' << line.figure << '\t' << fmt::format("{}", *line.values[0]) << '\n';
    }
    if (!out) throw std::runtime_error("the figures could not be written to " + path);
  }

  // A smoke run is too short for its timings to mean anything: no target is judged.
  void print(const std::vector<Server>& servers, bool judge_targets) const {
    fmt::print("\n{:<34} {:<30}", "scenario", "figure");
    for (const Server& server : servers) fmt::print(" {:>12}", server.name);
    if (servers.size() >= 2) fmt::print(" {:>7}", "ratio");
    if (servers.size() >= 3) fmt::print(" {:>7}", "ratio3");
    fmt::print("{}\n", judge_targets ? "  target" : "");
    std::string_view previous;
    for (const Row& line : rows_) {
      fmt::print("{:<34} {:<30}", line.scenario == previous ? "" : line.scenario, line.figure);
      previous = line.scenario;
      for (const auto& value : line.values) {
        if (value) {
          fmt::print(" {:>12.{}f}", *value, line.decimals);
        } else {
          fmt::print(" {:>12}", "-");
        }
      }
      for (std::size_t other = 1; other < std::min<std::size_t>(line.values.size(), 3); ++other) {
        if (line.values[0] && line.values[other] && *line.values[other] != 0) {
          fmt::print(" {:>7.2f}", *line.values[0] / *line.values[other]);
        } else {
          fmt::print(" {:>7}", "-");
        }
      }
      if (judge_targets && !line.target.empty())
        fmt::print("  {} ({})", line.target, !line.met ? "-" : *line.met ? "met" : "MISSED");
      fmt::print("\n");
    }
    for (const std::string& failure : failures_) fmt::print("FAILED {}\n", failure);
  }

 private:
  std::size_t servers_;
  std::deque<Row> rows_;  // a deque: rows handed out stay where they are as more are added
  std::vector<std::string> failures_;
};

// The first server's figure over another's: the second's by default.
double ratio(const Row& row, std::size_t other = 1) {
  return row.values.size() > other && row.values[0] && row.values[other] && *row.values[other] != 0
             ? *row.values[0] / *row.values[other]
             : 0;
}

void settle() {
  // The server sees the end of the connections just closed a moment later.
  std::this_thread::sleep_for(300ms);
}

// Server CPU time between two samples taken while the same threads lived, in microseconds.
double live_cpu_us(const ServerSample& before, const ServerSample& after) {
  return (static_cast<double>(after.live_cpu_ns) - static_cast<double>(before.live_cpu_ns)) / 1e3;
}

// Runs `work` with the server's resident size watched: what it gave, and the peak in KiB.
template <class Work>
auto with_peak_rss(const Server& server, Work&& work) {
  const RssWatch watch(server.pid);
  auto given = work();
  return std::pair{std::move(given), watch.peak_kib()};
}

void run_idle(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  const std::string scenario = "at rest, no client";
  Row& cpu = report.row(scenario, "server CPU us per second", 0);
  Row& rss = report.row(scenario, "server RSS KiB", 0);
  std::vector<ServerSample> before;
  for (const Server& server : servers) before.push_back(sample_server(server.pid));
  std::this_thread::sleep_for(plan.idle);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!servers[i].measured_in("idle")) continue;
    const ServerSample after = sample_server(servers[i].pid);
    cpu.values[i] = live_cpu_us(before[i], after) / std::chrono::duration<double>(plan.idle).count();
    rss.values[i] = static_cast<double>(after.rss_kib);
  }
  rss.target = "< 4096";
  rss.met = rss.values[0] && *rss.values[0] < 4096;
}

// The CPU time one wake-up of a sleeping thread costs on this machine. A held poll's completion
// costs the server two (the period ends, then the next request arrives), so this is the floor of
// what it can cost; a virtual machine makes it far dearer than bare metal does.
double thread_wake_up_cpu_us() {
  constexpr int wake_ups = 50;
  const auto thread_cpu_us = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const double start = thread_cpu_us();
  for (int i = 0; i < wake_ups; ++i) std::this_thread::sleep_for(16ms);
  return (thread_cpu_us() - start) / wake_ups;
}

// Measures each server that is to be measured in this scenario, once it offers its `keyboards`
// keyboards; one that never does fails the scenario.
template <typename Measure>
void for_each_ready_server(const std::vector<Server>& servers, std::string_view tag,
                           const std::string& scenario, Report& report, Measure measure,
                           std::size_t keyboards = 1) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Server& server = servers[i];
    if (!server.measured_in(tag)) continue;
    if (auto wrong = wait_until_offered(server.port, keyboards); !wrong.empty()) {
      report.failure(server.name, scenario, wrong);
      continue;
    }
    measure(i, server);
  }
}

// What a user pays while a host that types nothing keeps the keyboard attached: the host polls
// again the moment each completion comes back, with one poll in flight as a Linux host keeps, or
// several as other hosts do, for as long as it stays.
void run_attached_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  const double wake_up_us = thread_wake_up_cpu_us();
  std::optional<double> one_poll_cpu;
  for (const std::size_t polls : plan.polls) {
    const std::string scenario = fmt::format("(a) attached, types nothing, {} poll{}", polls, polls == 1 ? "" : "s");
    Row& wake_up = report.row(scenario, "machine: CPU us per thread wake-up", 1);
    // Two decimals: the target is under 1, and the chord's 0.8 a second must not print as 1.0.
    Row& rate = report.row(scenario, "completions/s", 2);
    Row& reports = report.row(scenario, "reports received", 0);
    Row& cpu_per_second = report.row(scenario, "server CPU us per second", 0);
    Row& cpu_per_completion = report.row(scenario, "server CPU us per completion", 2);
    Row& peak = report.row(scenario, "server peak RSS KiB", 0);
    for_each_ready_server(servers, "a", scenario, report, [&](std::size_t i, const Server& server) {
      settle();  // the listing connection's thread, if the server has one, is gone
      const ServerSample before = sample_server(server.pid);
      ServerSample after;
      auto [result, peak_kib] = with_peak_rss(server, [&] {
        return run_queued_polls(server.port, polls, plan.attached, [&] { after = sample_server(server.pid); });
      });
      if (!result.failure.empty()) {
        report.failure(server.name, scenario, result.failure);
        return;
      }
      if (result.round_trips == 0) return;
      const double cpu_us = live_cpu_us(before, after);
      rate.values[i] = static_cast<double>(result.round_trips) / result.seconds;
      reports.values[i] = static_cast<double>(result.reports);
      cpu_per_second.values[i] = cpu_us / result.seconds;
      cpu_per_completion.values[i] = cpu_us / static_cast<double>(result.round_trips);
      peak.values[i] = static_cast<double>(peak_kib);
    });
    for (auto& value : wake_up.values) value = wake_up_us;
    // A held poll completes only for the chord's four reports every five seconds, however many wait.
    rate.target = "< 1";
    rate.met = rate.values[0] && *rate.values[0] < 1;
    if (polls == 1) {
      one_poll_cpu = cpu_per_second.values[0];
      cpu_per_second.target = "<= 250";
      cpu_per_second.met = cpu_per_second.values[0] && *cpu_per_second.values[0] <= 250;
    } else if (one_poll_cpu) {
      cpu_per_second.target = "<= 1.2 x 1 poll";
      cpu_per_second.met = cpu_per_second.values[0] && *cpu_per_second.values[0] <= 1.2 * *one_poll_cpu;
    }
  }
}

// The cost of one request: a control transfer answered at once, one at a time.
void run_control_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  const std::string scenario = "(b) GET_DESCRIPTOR(device), 1 conn";
  Row& rate = report.row(scenario, "round trips/s", 0);
  Row& p50 = report.row(scenario, "latency p50 us", 1);
  Row& p99 = report.row(scenario, "latency p99 us", 1);
  Row& p999 = report.row(scenario, "latency p99.9 us", 1);
  Row& cpu = report.row(scenario, "server CPU us per round trip", 2);
  Row& busy = report.row(scenario, "server CPU %", 1);
  Row& peak = report.row(scenario, "server peak RSS KiB", 0);
  for_each_ready_server(servers, "b", scenario, report, [&](std::size_t i, const Server& server) {
    const ServerSample before = sample_server(server.pid);
    auto [result, peak_kib] = with_peak_rss(
        server, [&] { return run_lockstep(server.port, plan.lockstep); });
    const ServerSample after = sample_server(server.pid);
    if (!result.failure.empty()) report.failure(server.name, scenario, result.failure);
    if (result.round_trips == 0) return;
    const double cpu_us = static_cast<double>(after.cpu_us - before.cpu_us);
    const LatencySummary latency = summarise_latencies(std::move(result.latencies_ns));
    rate.values[i] = static_cast<double>(result.round_trips) / result.seconds;
    p50.values[i] = latency.p50_us;
    p99.values[i] = latency.p99_us;
    p999.values[i] = latency.p999_us;
    cpu.values[i] = cpu_us / static_cast<double>(result.round_trips);
    busy.values[i] = cpu_us / (result.seconds * 1e4);
    peak.values[i] = static_cast<double>(peak_kib);
  });
  rate.target = ">= 1.0 x floor";
  rate.met = ratio(rate) >= 1.0;
  cpu.target = "<= 1.0 x floor";
  cpu.met = ratio(cpu) > 0 && ratio(cpu) <= 1.0;
}

// The connections shared out among `threads` pools, each on a thread of its own, and their
// figures summed; the seconds are the longest pool's.
PoolFigures run_loop_pools(std::uint16_t port, std::size_t connections, std::size_t threads,
                           milliseconds duration, std::size_t keyboards) {
  threads = std::clamp<std::size_t>(threads, 1, connections);
  std::vector<PoolFigures> figures(threads);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < threads; ++i) {
    const std::size_t share = connections / threads + (i < connections % threads ? 1 : 0);
    clients.emplace_back([&, i, share] {
      ConnectionPool pool(port, PoolMode::loop, keyboards);
      figures[i] = pool.run(share, duration);
    });
  }
  for (std::thread& client : clients) client.join();
  PoolFigures total;
  for (const PoolFigures& part : figures) {
    total.replies += part.replies;
    total.connections_opened += part.connections_opened;
    total.connections_served += part.connections_served;
    total.failures += part.failures;
    total.unserved += part.unserved;
    if (total.first_failure.empty()) total.first_failure = part.first_failure;
    total.seconds = std::max(total.seconds, part.seconds);
  }
  return total;
}

struct ListLoop {
  std::size_t connections;
  std::size_t client_threads;
  std::size_t keyboards;  // that every list offers
};

// Every connection lists again as soon as its reply is in: the rate, the CPU per list and the peak
// size of every server measured in `tag`. The rate's row.
Row& run_list_loop(const std::vector<Server>& servers, std::string_view tag, const std::string& scenario,
                   const ListLoop& loop, milliseconds duration, Report& report) {
  Row& rate = report.row(scenario, "lists/s, all connections", 0);
  Row& cpu = report.row(scenario, "server CPU us per list", 2);
  Row& peak = report.row(scenario, "server peak RSS KiB", 0);
  for_each_ready_server(servers, tag, scenario, report, [&](std::size_t i, const Server& server) {
    const ServerSample before = sample_server(server.pid);
    auto [figures, peak_kib] = with_peak_rss(server, [&] {
      return run_loop_pools(server.port, loop.connections, loop.client_threads, duration, loop.keyboards);
    });
    const ServerSample after = sample_server(server.pid);
    if (figures.failures > 0)
      report.failure(server.name, scenario,
                     fmt::format("{} failures, the first: {}", figures.failures, figures.first_failure));
    if (figures.unserved > 0)
      report.failure(server.name, scenario, fmt::format("{} connections never served", figures.unserved));
    if (figures.replies == 0) return;
    rate.values[i] = static_cast<double>(figures.replies) / figures.seconds;
    // The CPU time also covers opening the connections; with one list per few microseconds
    // over seconds it is a small share.
    cpu.values[i] = static_cast<double>(after.cpu_us - before.cpu_us) / static_cast<double>(figures.replies);
    peak.values[i] = static_cast<double>(peak_kib);
  }, loop.keyboards);
  return rate;
}

void run_loop_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  for (const std::size_t connections : plan.loop_connections) {
    const std::string scenario =
        plan.client_threads == 1
            ? fmt::format("(c) OP_REQ_DEVLIST loop, {} conn", connections)
            : fmt::format("(c) OP_REQ_DEVLIST loop, {} conn, {} clients", connections, plan.client_threads);
    Row& rate =
        run_list_loop(servers, "c", scenario, {connections, plan.client_threads, 1}, plan.loop, report);
    if (connections == plan.loop_connections.back()) {
      // Against the one-thread epoll floor when it is measured here: the best simple design.
      if (servers.size() >= 3 && servers[2].measured_in("c")) {
        rate.target = fmt::format(">= 1.0 x {}", servers[2].name);
        rate.met = ratio(rate, 2) >= 1.0;
      } else {
        rate.target = ">= 0.9 x floor";
        rate.met = ratio(rate) >= 0.9;
      }
    }
  }
}

void run_hold_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  const std::string scenario = fmt::format("(d) {} idle connections", plan.idle_connections);
  Row& served = report.row(scenario, "connections served", 0);
  Row& growth = report.row(scenario, "server RSS growth KiB per conn", 2);
  Row& descriptors = report.row(scenario, "server descriptors, all held", 0);
  Row& opening = report.row(scenario, "seconds to open and serve all", 2);
  for_each_ready_server(servers, "d", scenario, report, [&](std::size_t i, const Server& server) {
    settle();
    const ServerSample before = sample_server(server.pid);
    ConnectionPool pool(server.port, PoolMode::hold);
    const auto start = std::chrono::steady_clock::now();
    const PoolFigures figures = pool.run(plan.idle_connections, 10s);
    opening.values[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    settle();
    const ServerSample held = sample_server(server.pid);
    pool.close_all();
    settle();
    if (figures.failures > 0)
      report.failure(server.name, scenario,
                     fmt::format("{} failures, the first: {}", figures.failures, figures.first_failure));
    if (figures.unserved > 0)
      report.failure(server.name, scenario, fmt::format("{} connections never served", figures.unserved));
    served.values[i] = static_cast<double>(figures.connections_served);
    growth.values[i] = (static_cast<double>(held.rss_kib) - static_cast<double>(before.rss_kib)) /
                       static_cast<double>(plan.idle_connections);
    descriptors.values[i] = static_cast<double>(held.descriptors);
  });
  served.target = fmt::format("= {}", plan.idle_connections);
  served.met = served.values[0] && *served.values[0] == static_cast<double>(plan.idle_connections);
  growth.target = "<= 8";
  growth.met = growth.values[0] && *growth.values[0] <= 8;
}

void run_churn_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  constexpr std::size_t slots = 8;
  const std::string scenario =
      fmt::format("(e) churn, {} slots, {:.0f} s", slots, std::chrono::duration<double>(plan.churn).count());
  Row& rate = report.row(scenario, "connections/s", 0);
  Row& rss_before = report.row(scenario, "server RSS KiB after warm-up", 0);
  Row& rss_after = report.row(scenario, "server RSS KiB at the end", 0);
  Row& fd_before = report.row(scenario, "server descriptors after warm-up", 0);
  Row& fd_after = report.row(scenario, "server descriptors at the end", 0);
  for_each_ready_server(servers, "e", scenario, report, [&](std::size_t i, const Server& server) {
    ConnectionPool pool(server.port, PoolMode::churn);
    const PoolFigures warm = pool.run(slots, plan.churn_warm_up);
    settle();
    const ServerSample before = sample_server(server.pid);
    const PoolFigures figures = pool.run(slots, plan.churn);
    settle();
    const ServerSample after = sample_server(server.pid);
    for (const PoolFigures* run : {&warm, &figures}) {
      if (run->failures > 0)
        report.failure(server.name, scenario,
                       fmt::format("{} failures, the first: {}", run->failures, run->first_failure));
    }
    if (figures.replies == 0) report.failure(server.name, scenario, "no connection was served");
    rate.values[i] = static_cast<double>(figures.replies) / figures.seconds;
    rss_before.values[i] = static_cast<double>(before.rss_kib);
    rss_after.values[i] = static_cast<double>(after.rss_kib);
    fd_before.values[i] = static_cast<double>(before.descriptors);
    fd_after.values[i] = static_cast<double>(after.descriptors);
  });
  rss_after.target = "no growth";
  rss_after.met =
      rss_after.values[0] && rss_before.values[0] && *rss_after.values[0] <= *rss_before.values[0];
  fd_after.target = "no growth";
  fd_after.met = fd_after.values[0] && fd_before.values[0] && *fd_after.values[0] <= *fd_before.values[0];
}

// Figures an earlier run saved (Report::save), by scenario and figure.
using Reference = std::map<std::pair<std::string, std::string>, double, std::less<>>;

Reference load_reference(const std::string& path) {
  Reference reference;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no figures to compare with in " + path);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    reference[{line.substr(0, first), line.substr(first + 1, second - first - 1)}] =
        std::strtod(line.c_str() + second + 1, nullptr);
  }
  return reference;
}

std::optional<double> find_reference(const Reference& reference, const std::string& scenario,
                                     const std::string& figure) {
  const auto found = reference.find(std::pair{scenario, figure});
  if (found == reference.end()) return std::nullopt;
  return found->second;
}

// A lab at rest: a host on every keyboard, each holding one poll as a Linux host does, while the key
// loop types every keyboard's chord. What each keyboard costs, against one keyboard alone in (a).
void run_lab_scenario(const std::vector<Server>& servers, const Plan& plan, const Reference& reference,
                      Report& report) {
  const std::string scenario = fmt::format("(f) {} keyboards at rest", plan.keyboards);
  const std::string one_keyboard = "(a) attached, types nothing, 1 poll";
  const auto keyboards = static_cast<double>(plan.keyboards);
  Row& rate = report.row(scenario, "completions/s, all hosts", 1);
  Row& per_keyboard = report.row(scenario, "completions/s per keyboard", 2);
  Row& empty = report.row(scenario, "completions without a report", 0);
  Row& pressed = report.row(scenario, "reports with a key down", 0);
  Row& released = report.row(scenario, "reports with every key up", 0);
  Row& cpu = report.row(scenario, "server CPU us per second", 0);
  Row& cpu_per_keyboard = report.row(scenario, "server CPU us per keyboard-second", 2);
  Row& one_cpu = report.row(scenario, "1 keyboard, (a) 1 poll: CPU us/s", 0);
  Row& cpu_ratio = report.row(scenario, "per keyboard over 1 keyboard", 2);
  Row& rss = report.row(scenario, "server RSS KiB, all attached", 0);
  for_each_ready_server(servers, "f", scenario, report, [&](std::size_t i, const Server& server) {
    settle();
    ServerSample before;
    ServerSample after;
    const LabFigures figures = run_lab_hosts(
        server.port, plan.keyboards, plan.lab, [&] { before = sample_server(server.pid); },
        [&] { after = sample_server(server.pid); });
    if (!figures.failure.empty()) {
      report.failure(server.name, scenario, figures.failure);
      return;
    }
    if (figures.completions == 0 || figures.seconds == 0) return;
    const double cpu_us_per_second = live_cpu_us(before, after) / figures.seconds;
    rate.values[i] = static_cast<double>(figures.completions) / figures.seconds;
    per_keyboard.values[i] = *rate.values[i] / keyboards;
    empty.values[i] = static_cast<double>(figures.completions - figures.reports);
    pressed.values[i] = static_cast<double>(figures.pressed);
    released.values[i] = static_cast<double>(figures.reports - figures.pressed);
    cpu.values[i] = cpu_us_per_second;
    cpu_per_keyboard.values[i] = cpu_us_per_second / keyboards;
    rss.values[i] = static_cast<double>(after.rss_kib);
  }, plan.keyboards);
  // The chords alone: no poll completes empty, and each chord is a press and a release, each
  // followed by its filler.
  empty.target = "= 0";
  empty.met = empty.values[0] && *empty.values[0] == 0;
  released.target = "= 3 x key down";
  released.met = released.values[0] && pressed.values[0] && *released.values[0] == 3 * *pressed.values[0];
  if (const auto reference_cpu = find_reference(reference, one_keyboard, "server CPU us per second")) {
    one_cpu.values[0] = *reference_cpu;
    if (cpu_per_keyboard.values[0] && *reference_cpu > 0) {
      cpu_ratio.values[0] = *cpu_per_keyboard.values[0] / *reference_cpu;
      cpu_ratio.target = "<= 1.0";
      cpu_ratio.met = *cpu_ratio.values[0] <= 1.0;
    }
  }
  const double most_kib = 4096 + 32 * keyboards;
  rss.target = fmt::format("<= {:.0f}", most_kib);
  rss.met = rss.values[0] && *rss.values[0] <= most_kib;
}

// The device list of every keyboard, over many connections: a long reply, against a floor that
// sends one of the same size.
void run_lab_list_scenario(const std::vector<Server>& servers, const Plan& plan, Report& report) {
  const double reply_bytes = static_cast<double>(
      client_wire::devlist_header_size +
      plan.keyboards * (client_wire::device_record_size + client_wire::interface_record_size));
  for (const std::size_t threads : plan.lab_list_client_threads) {
    const std::string scenario = fmt::format("(g) {} kbd, {} conn, {} client{}", plan.keyboards,
                                             plan.lab_list_connections, threads, threads == 1 ? "" : "s");
    Row& size = report.row(scenario, "reply bytes", 0);
    const ListLoop loop{plan.lab_list_connections, threads, plan.keyboards};
    const Row& rate = run_list_loop(servers, "g", scenario, loop, plan.loop, report);
    Row& throughput = report.row(scenario, "reply MB/s", 0);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (!rate.values[i]) continue;
      size.values[i] = reply_bytes;
      throughput.values[i] = *rate.values[i] * reply_bytes / 1e6;
    }
  }
}

std::optional<Server> parse_server(std::string_view text) {
  const auto equals = text.find('=');
  const auto colon = text.find(':', equals);
  if (equals == std::string_view::npos || colon == std::string_view::npos) return std::nullopt;
  Server server{.name = std::string(text.substr(0, equals))};
  const std::string_view port = text.substr(equals + 1, colon - equals - 1);
  const auto scope = text.find(':', colon + 1);
  const std::string_view pid =
      text.substr(colon + 1, scope == std::string_view::npos ? scope : scope - colon - 1);
  if (scope != std::string_view::npos) server.scenarios = std::string(text.substr(scope + 1));
  if (std::from_chars(port.data(), port.data() + port.size(), server.port).ec != std::errc{} ||
      std::from_chars(pid.data(), pid.data() + pid.size(), server.pid).ec != std::errc{}) {
    return std::nullopt;
  }
  return server;
}

// "1,20,200" as counts, none of them zero.
std::optional<std::vector<std::size_t>> parse_counts(std::string_view text) {
  std::vector<std::size_t> counts;
  while (!text.empty()) {
    const auto comma = std::min(text.find(','), text.size());
    std::size_t count = 0;
    const std::string_view item = text.substr(0, comma);
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), count);
    if (error != std::errc{} || end != item.data() + item.size() || count == 0) return std::nullopt;
    counts.push_back(count);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  if (counts.empty()) return std::nullopt;
  return counts;
}

int usage() {
  fmt::print(stderr,
             "usage: usbip_load --server NAME=PORT:PID[:SCENARIOS] [--server ...] [--smoke] [--scenarios "
             "idle,a,b,c,d,e] [--loop-connections N,N] [--client-threads N] [--polls N,N] [--figures FILE]\n"
             "       usbip_load --keyboards N --server ... [--smoke] [--scenarios f,g] [--reference FILE]\n"
             "  The first server is measured against the second (ratio) and the third (ratio3);\n"
             "  a server given SCENARIOS (as c or a,c) is measured only in those;\n"
             "  --loop-connections runs (c) with only these numbers of connections, so that a profiler\n"
             "  attached to a server sees one of them alone;\n"
             "  --client-threads shares (c)'s connections among N client threads (1 by default);\n"
             "  --polls runs (a) with only these numbers of polls in flight;\n"
             "  --figures saves the first server's figures to FILE;\n"
             "  --keyboards measures a server of N keyboards in (f) and (g), with (f)'s CPU per keyboard\n"
             "  against the one-keyboard figure of (a) in the FILE of --reference.\n");
  return 2;
}

int run(int argc, char** argv) {
  std::vector<Server> servers;
  Plan plan;
  std::string scenarios;
  std::string figures_path;
  std::string reference_path;
  std::size_t keyboards = 1;
  std::vector<std::size_t> loop_connections;
  std::vector<std::size_t> polls;
  std::size_t client_threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--smoke") {
      plan = Plan::smoke_plan();
    } else if (argument == "--server" && i + 1 < argc) {
      auto server = parse_server(argv[++i]);
      if (!server) return usage();
      servers.push_back(*server);
    } else if (argument == "--scenarios" && i + 1 < argc) {
      scenarios = argv[++i];
    } else if (argument == "--loop-connections" && i + 1 < argc) {
      auto counts = parse_counts(argv[++i]);
      if (!counts) return usage();
      loop_connections = std::move(*counts);
    } else if (argument == "--client-threads" && i + 1 < argc) {
      auto counts = parse_counts(argv[++i]);
      if (!counts || counts->size() != 1) return usage();
      client_threads = counts->front();
    } else if (argument == "--figures" && i + 1 < argc) {
      figures_path = argv[++i];
    } else if (argument == "--reference" && i + 1 < argc) {
      reference_path = argv[++i];
    } else if (argument == "--keyboards" && i + 1 < argc) {
      auto counts = parse_counts(argv[++i]);
      if (!counts || counts->size() != 1 || counts->front() > most_keyboards) return usage();
      keyboards = counts->front();
    } else if (argument == "--polls" && i + 1 < argc) {
      auto counts = parse_counts(argv[++i]);
      if (!counts) return usage();
      polls = std::move(*counts);
    } else {
      return usage();
    }
  }
  if (servers.empty()) return usage();
  if (!loop_connections.empty()) plan.loop_connections = loop_connections;
  if (!polls.empty()) plan.polls = polls;
  plan.client_threads = client_threads;
  plan.keyboards = keyboards;
  // A server of several keyboards lists more than the one-keyboard scenarios accept.
  if (scenarios.empty()) scenarios = keyboards == 1 ? "idle,a,b,c,d,e" : "f,g";
  const Reference reference = reference_path.empty() ? Reference{} : load_reference(reference_path);
  const auto chosen = [&](std::string_view name) {
    return fmt::format(",{},", scenarios).find(fmt::format(",{},", name)) != std::string::npos;
  };

  Report report(servers.size());
  if (chosen("idle")) run_idle(servers, plan, report);
  if (chosen("a")) run_attached_scenario(servers, plan, report);
  if (chosen("b")) run_control_scenario(servers, plan, report);
  if (chosen("c")) run_loop_scenario(servers, plan, report);
  if (chosen("d")) run_hold_scenario(servers, plan, report);
  if (chosen("e")) run_churn_scenario(servers, plan, report);
  if (chosen("f")) run_lab_scenario(servers, plan, reference, report);
  if (chosen("g")) run_lab_list_scenario(servers, plan, report);
  for (const Server& server : servers) {
    if (!sample_server(server.pid).alive)
      report.failure(server.name, "end", "the server is no longer running");
  }
  report.print(servers, !plan.smoke);
  if (!figures_path.empty()) report.save(figures_path);
  if (plan.smoke)
    fmt::print("{}\n",
               report.clean() ? "smoke: every reply valid, every connection served" : "smoke: FAILED");
  return report.clean() ? 0 : 1;
}

}  // namespace
}  // namespace usbip_load

int main(int argc, char** argv) {
  try {
    return usbip_load::run(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "usbip_load: {}\n", error.what());
    return 1;
  }
}
