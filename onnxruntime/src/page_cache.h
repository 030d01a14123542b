#pragma once

#include <filesystem>
#include <string>

namespace tavrin::ort {

// Brings a file into the page cache in base (4 KB) pages, after dropping whatever of it is cached
// and mapped by nobody. Weights mapped from large page-cache folios ran 15-20% slower per session
// run than the same bytes in base pages on the machines we measured, and a freshly written or
// sequentially read file lands in large folios. Pages another process has mapped stay as they are.
// Returns an empty string on success, else why it failed (the file is then simply used as it is).
std::string cache_in_base_pages(const std::filesystem::path& file);

}  // namespace tavrin::ort
