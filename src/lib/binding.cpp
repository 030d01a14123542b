/*
 * Reads the hwloc topology, picks one processing unit by its index and restricts the whole process
 * to it, printing the outcome to standard output. bind_to_core drives the steps in a fixed order:
 * load the topology, clamp the index with choose_core, copy that unit's CPU set, then bind. In
 * verbose mode print_state queries the binding and the last location on both sides of the bind and
 * formats them with describe_cpuset. A failure to read the topology or to bind is printed and not
 * returned, so the caller carries on either way.
 */
#include "src/lib/binding.h"

#include <hwloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "src/lib/quoted.h"

namespace tavrin {
namespace {

struct TopologyDeleter {
  void operator()(hwloc_topology_t topology) const { hwloc_topology_destroy(topology); }
};
using Topology = std::unique_ptr<std::remove_pointer_t<hwloc_topology_t>, TopologyDeleter>;

struct BitmapDeleter {
  void operator()(hwloc_bitmap_t bitmap) const { hwloc_bitmap_free(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<hwloc_bitmap_t>, BitmapDeleter>;

// hwloc_bitmap_list_asprintf allocates its text with malloc, so it has to go back through free and
// not delete.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

std::optional<std::string> list_form(hwloc_const_bitmap_t set) {
  char* raw = nullptr;
  if (hwloc_bitmap_list_asprintf(&raw, set) < 0 || !raw) return std::nullopt;
  const std::unique_ptr<char, FreeDeleter> text(raw);
  return std::string(text.get());
}

// Gives the CPUs the process is allowed to run on, while current_location gives those it last ran
// on. Before a bind the first is often the wider set.
std::optional<std::string> current_binding(hwloc_topology_t topology) {
  const Bitmap set(hwloc_bitmap_alloc());
  if (!set || hwloc_get_cpubind(topology, set.get(), HWLOC_CPUBIND_PROCESS) != 0) return std::nullopt;
  return list_form(set.get());
}

std::optional<std::string> current_location(hwloc_topology_t topology) {
  const Bitmap set(hwloc_bitmap_alloc());
  if (!set || hwloc_get_last_cpu_location(topology, set.get(), HWLOC_CPUBIND_PROCESS) != 0) return std::nullopt;
  return list_form(set.get());
}

void print_state(hwloc_topology_t topology, const char* when) {
  std::cout << "Cpu Binding " << when << " explicit bind: " << describe_cpuset(current_binding(topology)) << '\n'
            << "Cpu Location " << when << " explicit bind: " << describe_cpuset(current_location(topology))
            << std::endl;
}

}  // namespace

// The comparison is made in 64 bits before the cast, so a huge request cannot wrap into range:
// 1024 of 8 gives 7. The test for 0 keeps count - 1 from wrapping.
unsigned choose_core(std::uint64_t requested, unsigned count) {
  if (count == 0) return 0;
  return requested < count ? static_cast<unsigned>(requested) : count - 1;
}

std::string describe_cpuset(const std::optional<std::string>& list) {
  return list ? fmt::format("Some({})", quote_text(*list)) : "None";
}

void bind_to_core(std::uint64_t core, bool verbose) {
  hwloc_topology_t raw = nullptr;
  if (hwloc_topology_init(&raw) != 0) {
    std::cout << "Could not read the processor topology; running without core binding" << std::endl;
    return;
  }
  const Topology topology(raw);
  if (hwloc_topology_load(topology.get()) != 0) {
    std::cout << "Could not read the processor topology; running without core binding" << std::endl;
    return;
  }
  hwloc_topology_get_support(topology.get());

  // A negative depth means hwloc has no single level for processing units, which is treated as
  // having none.
  const int depth = hwloc_get_type_depth(topology.get(), HWLOC_OBJ_PU);
  const unsigned count = depth < 0 ? 0 : hwloc_get_nbobjs_by_depth(topology.get(), depth);
  if (count == 0) {
    std::cout << "No processing units found; running without core binding" << std::endl;
    return;
  }
  const unsigned chosen = choose_core(core, count);
  if (verbose) std::cout << "Choosing Core " << chosen << " from Cores 0.." << count - 1 << std::endl;

  hwloc_obj_t pu = hwloc_get_obj_by_depth(topology.get(), depth, chosen);
  // The topology owns pu->cpuset, so a copy is taken for hwloc_bitmap_singlify to change.
  const Bitmap set(pu && pu->cpuset ? hwloc_bitmap_dup(pu->cpuset) : nullptr);
  if (!set) {
    std::cout << "Failed to bind: processing unit " << chosen << " has no CPU set" << std::endl;
    return;
  }
  hwloc_bitmap_singlify(set.get());

  if (verbose) print_state(topology.get(), "before");
  if (hwloc_set_cpubind(topology.get(), set.get(), HWLOC_CPUBIND_PROCESS) != 0) {
    // Saved first, because the stream output below may change errno.
    const int err = errno;
    std::cout << "Failed to bind: " << std::strerror(err) << " (os error " << err << ")" << std::endl;
  } else if (verbose) {
    std::cout << "Correctly bound to core " << chosen << std::endl;
  }
  // Runs after a failed bind too, so the report shows the binding really in force.
  if (verbose) print_state(topology.get(), "after");
}

}  // namespace tavrin
