#pragma once
// Pins the whole process to one logical processor (hwloc processing unit).

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// The processing unit to use: `requested` when the machine has it, else the last.
unsigned choose_core(std::uint64_t requested, unsigned count);

// "Some(\"0-7\")" for a set read successfully, "None" for a failed query.
std::string describe_cpuset(const std::optional<std::string>& list);

// Binds the process to processing unit `core` (or the last one). With verbose,
// reports the choice and the binding before and after. A failed bind is
// reported and start-up continues unbound.
void bind_to_core(std::uint64_t core, bool verbose);

}  // namespace tavrin
