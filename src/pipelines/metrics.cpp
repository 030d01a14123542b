/*
 * Counts requests, times and sizes while the server runs, and writes them as Prometheus text on
 * demand. Recording threads fetch the registry through active and add to atomics in record_request
 * or Histogram::observe. render reads the same atomics without stopping them, so one output can
 * mix moments a few updates apart. The route table is filled in the constructor and left alone
 * afterwards, which is why lookups need no lock. Memory, CPU and descriptor figures are read from
 * the system during render, and one that cannot be read is left out.
 */
#include "src/pipelines/metrics.h"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace tavrin::metrics {

namespace {

// Read without a lock by recording threads; the pointer itself owns nothing.
std::atomic<Registry*> g_active{nullptr};
// Owns the active registry; threads that record are joined before exit.
std::unique_ptr<Registry> g_owner;

// Upper bounds in seconds, from 0.1 ms to 30 s; longer times land in the extra bucket that
// Histogram keeps past the last bound.
std::vector<double> time_bounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}
std::vector<double> window_bounds() { return {1, 2, 3, 4, 6, 8, 12, 16, 32, 64, 128}; }
std::vector<double> token_bounds() { return {8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 65536}; }

// The exposition format spells infinity +Inf, where fmt would print inf.
std::string number(double value) {
  if (value == std::numeric_limits<double>::infinity()) return "+Inf";
  return fmt::format("{}", value);
}

// Help text is not quoted, so unlike in escape_label a double quote stays as it is.
std::string escape_help(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must come once per metric name, ahead of its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
}

// `labels` is either empty or "a=\"x\",b=\"y\"" without braces.
void histogram_samples(std::string& out, std::string_view name, const std::string& labels, const Histogram& h) {
  // All lines below come from one snapshot, so the +Inf bucket and _count agree even while other
  // threads record.
  const auto snap = h.snapshot();
  const std::string sep = labels.empty() ? "" : ",";
  // Runs one step past the bounds, for the +Inf bucket.
  for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
    const double bound = i < h.bounds().size() ? h.bounds()[i] : std::numeric_limits<double>::infinity();
    // Doubled braces print as one. With the label route="/a" and the bound 0.5, the braces hold
    // route="/a",le="0.5"; without labels the separator is empty too.
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep, number(bound),
                   snap.cumulative[i]);
  }
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces, number(snap.sum), name, braces,
                 snap.cumulative.back());
}

// The text after the closing parenthesis of the command name, split on blanks:
// element 0 is field 3 (state) of /proc/self/stat.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name may itself hold blanks and parentheses, so the last closing one is the only
  // sure place to start splitting.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> field_number(const std::vector<std::string>& fields, std::size_t stat_field) {
  // Callers use the field numbers of the proc manual, which count from 1: field 14 is element 11.
  // A number below 3 would wrap to a huge index and also give no value.
  const std::size_t index = stat_field - 3;
  if (index >= fields.size()) return std::nullopt;
  try {
    return std::stod(fields[index]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double clock_ticks() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure; falling back to 100 keeps the divisions by this value valid.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

// Boot time plus the process's start in ticks since boot; the time of the
// first call when /proc cannot tell.
double process_start_time() {
  std::ifstream in("/proc/stat");
  std::optional<double> boot;
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) boot = value;
      break;
    }
    // Skips the rest of the line, so that the next word read is again a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const auto start = field_number(stat_fields(), 22);
  // With a boot time of 1000000, a start of 5000 ticks and 100 ticks a second, the result is
  // 1000000 + 50 = 1000050.
  if (boot && start) return *boot + *start / clock_ticks();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<double> resident_bytes() {
  std::ifstream in("/proc/self/statm");
  double size = 0;
  double resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  // statm counts in pages, so the second number is scaled by the page size.
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Proportional set size (/proc/self/smaps_rollup, Linux 4.14 on): each shared page counted
// as its share among the processes mapping it, so workers mapping one copy of the weights
// each show their part of it. Pss_File is the mapped-file part (Linux 5.8 on).
struct Proportional {
  std::optional<double> total;
  std::optional<double> file;
};

Proportional proportional_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  Proportional out;
  // Only the first word of each line is compared, so the address line at the top and other keys
  // pass by. If the file cannot be opened both values stay empty and render omits their gauges.
  for (std::string key; in >> key;) {
    double kib = 0;
    if (key == "Pss:" && in >> kib) out.total = kib * 1024;
    if (key == "Pss_File:" && in >> kib) out.file = kib * 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return out;
}

std::optional<double> open_fds() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

}  // namespace

// bounds_ is declared before counts_ and so is initialized first; the array size relies on that,
// as the argument has been moved from by then.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  // observe does a binary search, which needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) noexcept {
  // Finds the first bound not below the value, so a bound belongs to its own bucket, as le
  // requires. With time_bounds, 0.001 goes to bucket 3 and 0.0012 to bucket 4, while 31 passes all
  // 17 bounds and goes to the extra bucket 17.
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  counts_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Buckets are stored separately, so that an observation touches one of them, and are summed here:
// counts of 2, 0 and 3 become 2, 2 and 5. The sum is loaded afterwards and may include an
// observation whose bucket was read too early to show it.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snap.cumulative.push_back(running);
  }
  snap.sum = sum_.load(std::memory_order_relaxed);
  return snap;
}

Registry::RouteSeries::RouteSeries(std::string route_label) : label(std::move(route_label)), duration(time_bounds()) {}

Registry::Registry(const std::vector<std::string>& routes, std::string model, std::string pipeline)
    : tokenization(time_bounds()),
      inference(time_bounds()),
      windows(window_bounds()),
      tokens(token_bounds()),
      session_wait(time_bounds()),
      batch_size(window_bounds()),
      model_(std::move(model)),
      pipeline_(std::move(pipeline)),
      start_time_(process_start_time()) {
  // A repeated route keeps its first index and gets no second series. For /a, /b, /a the indexes
  // are 0 and 1, and the series for other paths follows at 2.
  for (const auto& route : routes) {
    if (route_index_.emplace(route, routes_.size()).second) routes_.push_back(std::make_unique<RouteSeries>(route));
  }
  // Must stay last and out of route_index_, since record_request finds it by position.
  routes_.push_back(std::make_unique<RouteSeries>("other"));
}

void Registry::record_request(std::string_view path, unsigned status, double seconds, std::size_t bytes_in,
                              std::size_t bytes_out) noexcept {
  // Starts at the catch-all series and moves only if the path matches a route exactly.
  std::size_t index = routes_.size() - 1;
  if (const auto found = route_index_.find(path); found != route_index_.end()) index = found->second;
  RouteSeries& series = *routes_[index];
  bool counted = false;
  // Slots are claimed from the front and keep their status from then on, so a status is found in
  // the same slot each time. The status passed in must not be 0, which marks a free slot.
  for (auto& slot : series.slots) {
    unsigned seen = slot.status.load(std::memory_order_acquire);
    if (seen == 0) {
      // Claim the free slot; a racing claim for another status moves us on.
      if (slot.status.compare_exchange_strong(seen, status, std::memory_order_acq_rel)) seen = status;
    }
    if (seen == status) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      counted = true;
      break;
    }
  }
  // Reached only when the 16 slots all hold other statuses.
  if (!counted) series.overflow.fetch_add(1, std::memory_order_relaxed);
  series.duration.observe(seconds);
  bytes_in_.fetch_add(bytes_in, std::memory_order_relaxed);
  bytes_out_.fetch_add(bytes_out, std::memory_order_relaxed);
}

std::string Registry::render() const {
  std::string out;
  // Room for a typical output, to spare repeated growth; longer text still fits.
  out.reserve(16384);

  family(out, "tavrin_requests_total", "counter", "Requests answered, by matched route and status code.");
  for (const auto& series : routes_) {
    std::vector<std::pair<unsigned, std::uint64_t>> seen;
    for (const auto& slot : series->slots) {
      const unsigned status = slot.status.load(std::memory_order_acquire);
      // Slots fill in order, so the first free one ends the list.
      if (status == 0) break;
      seen.emplace_back(status, slot.count.load(std::memory_order_relaxed));
    }
    // Slots are in order of first use; sorting lists the statuses in ascending order whatever came
    // first.
    std::sort(seen.begin(), seen.end());
    const std::string route = escape_label(series->label);
    for (const auto& [status, count] : seen) {
      fmt::format_to(std::back_inserter(out), "tavrin_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", route, status,
                     count);
    }
    // Printed only once something has overflowed.
    if (const auto overflow = series->overflow.load(std::memory_order_relaxed); overflow > 0) {
      fmt::format_to(std::back_inserter(out), "tavrin_requests_total{{route=\"{}\",status=\"other\"}} {}\n", route,
                     overflow);
    }
  }

  family(out, "tavrin_request_duration_seconds", "histogram",
         "Time from reading a request to having its answer, by matched route.");
  for (const auto& series : routes_) {
    // A route without requests would add a full set of zero buckets, so it is skipped.
    if (series->duration.snapshot().cumulative.back() == 0) continue;
    histogram_samples(out, "tavrin_request_duration_seconds", "route=\"" + escape_label(series->label) + "\"",
                      series->duration);
  }

  family(out, "tavrin_request_bytes_total", "counter", "Bytes of request bodies received.");
  fmt::format_to(std::back_inserter(out), "tavrin_request_bytes_total {}\n", bytes_in_.load(std::memory_order_relaxed));
  family(out, "tavrin_response_bytes_total", "counter", "Bytes of response bodies sent.");
  fmt::format_to(std::back_inserter(out), "tavrin_response_bytes_total {}\n",
                 bytes_out_.load(std::memory_order_relaxed));

  // Holds references because Histogram cannot be copied; the table lives only within this call.
  const struct {
    std::string_view name;
    std::string_view help;
    const Histogram& histogram;
  } histograms[] = {
      {"tavrin_tokenization_seconds", "Time spent tokenizing the text of one request.", tokenization},
      {"tavrin_inference_seconds", "Time of one model run, per window.", inference},
      {"tavrin_windows_per_request", "Windows a request's text was cut into (model runs per request).", windows},
      {"tavrin_tokens_per_request", "Tokens given to the model per request, summed over its windows.", tokens},
      {"tavrin_session_wait_seconds", "Time a request waited for the inference session's lock.", session_wait},
      {"tavrin_batch_size", "Requests that shared one model run (batching of waiting requests).", batch_size},
  };
  for (const auto& h : histograms) {
    family(out, h.name, "histogram", h.help);
    histogram_samples(out, h.name, "", h.histogram);
  }

  family(out, "tavrin_open_connections", "gauge", "Client connections open on the serving port.");
  fmt::format_to(std::back_inserter(out), "tavrin_open_connections {}\n",
                 open_connections_.load(std::memory_order_relaxed));
  family(out, "tavrin_waiting_requests", "gauge", "Requests read and waiting for the worker (the queue to scale on).");
  fmt::format_to(std::back_inserter(out), "tavrin_waiting_requests {}\n",
                 waiting_requests_.load(std::memory_order_relaxed));
  // The value is a constant 1; the information is in the labels.
  family(out, "tavrin_model_info", "gauge", "The model being served and the pipeline the server was started for.");
  fmt::format_to(std::back_inserter(out), "tavrin_model_info{{model=\"{}\",pipeline=\"{}\"}} 1\n", escape_label(model_),
                 escape_label(pipeline_));

  // Read once and shared by the CPU and virtual memory figures, so they describe the same moment.
  const auto fields = stat_fields();
  const auto user = field_number(fields, 14);
  const auto system = field_number(fields, 15);
  if (user && system) {
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    // Both fields are in clock ticks: 150 user and 50 system ticks at 100 a second give 2 seconds.
    fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n",
                   number((*user + *system) / clock_ticks()));
  }
  if (const auto rss = resident_bytes()) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n", number(*rss));
  }
  // The two parts are tested separately, as a kernel may report the total without the file part.
  const auto proportional = proportional_bytes();
  if (proportional.total) {
    family(out, "process_proportional_memory_bytes", "gauge",
           "Proportional set size in bytes: resident memory with each shared page divided among the processes mapping "
           "it.");
    fmt::format_to(std::back_inserter(out), "process_proportional_memory_bytes {}\n", number(*proportional.total));
  }
  if (proportional.file) {
    family(out, "process_proportional_file_memory_bytes", "gauge",
           "The mapped-file part of the proportional set size (a shared model form's weights among it).");
    fmt::format_to(std::back_inserter(out), "process_proportional_file_memory_bytes {}\n", number(*proportional.file));
  }
  // Field 23 is already in bytes, so it needs no scaling.
  if (const auto vsize = field_number(fields, 23)) {
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    fmt::format_to(std::back_inserter(out), "process_virtual_memory_bytes {}\n", number(*vsize));
  }
  if (const auto fds = open_fds()) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    fmt::format_to(std::back_inserter(out), "process_open_fds {}\n", number(*fds));
  }
  family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // Taken once in the constructor, so it stays the same between outputs even when it is the
  // fallback time.
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n", number(start_time_));
  return out;
}

// The acquire load pairs with the release store in activate, so a thread that sees the pointer
// also sees a fully built registry.
Registry* active() noexcept { return g_active.load(std::memory_order_acquire); }

// A second call would destroy the first registry, which other threads may still be using through a
// pointer from active.
void activate(std::unique_ptr<Registry> registry) {
  g_active.store(registry.get(), std::memory_order_release);
  g_owner = std::move(registry);
}

// Label values stand between double quotes, so a quote or line feed left as it is would end the
// value or the sample early. The value a"b becomes a\"b.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tavrin::metrics
