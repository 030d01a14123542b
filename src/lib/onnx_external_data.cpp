/*
 * Walks the protobuf wire format of a model file with a single cursor and gathers the location
 * names of tensors marked as stored elsewhere. external_data_files opens the file and starts the
 * scan at the root; Scanner::message then recurses through the message kinds that can lead to a
 * tensor, as child_kind decides, and seeks over the other fields. A failure at any level passes
 * straight up, so the caller gets no partial list. is_safe_location is a separate check on the
 * text of one name and touches no file.
 */
#include "src/lib/onnx_external_data.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace tavrin {
namespace {

// Field numbers of onnx.proto that lead to tensors.
namespace field {
constexpr std::uint64_t kModelGraph = 7, kModelFunctions = 25;
constexpr std::uint64_t kFunctionNode = 7;
constexpr std::uint64_t kGraphNode = 1, kGraphInitializer = 5, kGraphSparseInitializer = 15;
constexpr std::uint64_t kNodeAttribute = 5;
constexpr std::uint64_t kAttributeTensor = 5, kAttributeGraph = 6, kAttributeTensors = 10, kAttributeGraphs = 11,
                        kAttributeSparseTensor = 22, kAttributeSparseTensors = 23;
constexpr std::uint64_t kSparseValues = 1, kSparseIndices = 2;
constexpr std::uint64_t kTensorExternalData = 13, kTensorDataLocation = 14;
constexpr std::uint64_t kEntryKey = 1, kEntryValue = 2;
}  // namespace field

// The root is depth 0, so depth 64 is still read and 65 is refused; graphs nest through
// attributes, and without a bound the input would decide how much stack is used.
constexpr int kMaxDepth = 64;
// Checked before the text is allocated, so a claimed length cannot ask for a huge string.
constexpr std::uint64_t kMaxText = 4096;  // a key or a location

// The wire format carries no type names, so a field number means nothing without the kind of
// message around it: 5 is an initializer in a Graph, an attribute in a Node and a tensor in an
// Attribute.
enum class Kind { Model, Function, Graph, Node, Attribute, Sparse, Tensor, Entry };

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Borrows the FILE and keeps pos_ equal to its offset, so whatever reads or seeks must move both.
// After a false result the position is unspecified and the scanner should be dropped.
class Scanner {
 public:
  explicit Scanner(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

  // Reads the fields of one message from pos_ up to `end`. Names go into `found` only once a
  // tensor has been read to its end.
  bool message(Kind kind, std::uint64_t end, int depth, std::vector<std::string>& found) {
    if (depth > kMaxDepth) return false;
    std::string key, value;
    bool external = false;
    // Held back until the message ends, because protobuf fields may come in any order and the data
    // location field (14) usually follows the external data entries (13).
    std::vector<std::string> locations;
    while (pos_ < end) {
      std::uint64_t tag = 0;
      if (!varint(tag)) return false;
      // The low three bits are the wire type, the rest the field number: a tag byte of 0x6A (106)
      // gives number 13 and wire type 2, an external data entry.
      const std::uint64_t number = tag >> 3;
      const auto wire = static_cast<int>(tag & 7);
      if (wire == 0) {
        std::uint64_t v = 0;
        if (!varint(v)) return false;
        if (kind == Kind::Tensor && number == field::kTensorDataLocation) external = v == 1;
      } else if (wire == 1 || wire == 5) {
        if (!skip(wire == 1 ? 8 : 4, end)) return false;
      } else if (wire == 2) {
        std::uint64_t length = 0;
        if (!varint(length) || length > end - pos_) return false;
        const std::uint64_t inner_end = pos_ + length;
        const std::optional<Kind> child = child_kind(kind, number);
        if (child) {
          if (*child == Kind::Entry) {
            std::string k, v;
            if (!entry(inner_end, k, v)) return false;
            // Entries with other keys, such as offset or length, are read and dropped.
            if (k == "location") locations.push_back(v);
          } else if (!message(*child, inner_end, depth + 1, found)) {
            return false;
          }
        } else if (!skip(length, end)) {
          return false;
        }
        if (pos_ != inner_end) return false;
      } else {
        return false;  // groups are not part of onnx.proto
      }
    }
    // varint does not know `end`, so a last value may run over it; the loop then stops with pos_
    // beyond `end` and the message is refused here.
    if (pos_ != end) return false;
    if (kind == Kind::Tensor && external) {
      for (auto& l : locations) {
        // The search keeps the order of first meeting, which a set would lose. An external tensor
        // without a location adds nothing.
        if (std::find(found.begin(), found.end(), l) == found.end()) found.push_back(std::move(l));
      }
    }
    return true;
  }

  std::uint64_t size() const { return size_; }

 private:
  // Gives the kind to descend into, or nullopt for a field to be seeked over. A typical path is
  // Model 7, Graph 5, Tensor 13, Entry.
  static std::optional<Kind> child_kind(Kind parent, std::uint64_t number) {
    switch (parent) {
      case Kind::Model:
        if (number == field::kModelGraph) return Kind::Graph;
        if (number == field::kModelFunctions) return Kind::Function;
        break;
      case Kind::Function:
        if (number == field::kFunctionNode) return Kind::Node;
        break;
      case Kind::Graph:
        if (number == field::kGraphNode) return Kind::Node;
        if (number == field::kGraphInitializer) return Kind::Tensor;
        if (number == field::kGraphSparseInitializer) return Kind::Sparse;
        break;
      case Kind::Node:
        if (number == field::kNodeAttribute) return Kind::Attribute;
        break;
      case Kind::Attribute:
        if (number == field::kAttributeTensor || number == field::kAttributeTensors) return Kind::Tensor;
        if (number == field::kAttributeGraph || number == field::kAttributeGraphs) return Kind::Graph;
        if (number == field::kAttributeSparseTensor || number == field::kAttributeSparseTensors) return Kind::Sparse;
        break;
      case Kind::Sparse:
        if (number == field::kSparseValues || number == field::kSparseIndices) return Kind::Tensor;
        break;
      case Kind::Tensor:
        if (number == field::kTensorExternalData) return Kind::Entry;
        break;
      case Kind::Entry: break;
    }
    return std::nullopt;
  }

  // Reads one key and value pair. A repeated field overwrites the earlier one, and a missing one
  // leaves its string as passed in.
  bool entry(std::uint64_t end, std::string& key, std::string& value) {
    while (pos_ < end) {
      std::uint64_t tag = 0;
      if (!varint(tag)) return false;
      const std::uint64_t number = tag >> 3;
      if ((tag & 7) != 2) {
        if ((tag & 7) != 0) return false;
        std::uint64_t ignored = 0;
        if (!varint(ignored)) return false;
        continue;
      }
      std::uint64_t length = 0;
      if (!varint(length) || length > end - pos_) return false;
      if (number == field::kEntryKey || number == field::kEntryValue) {
        if (length > kMaxText) return false;
        std::string text(static_cast<std::size_t>(length), '\0');
        if (length > 0 && std::fread(text.data(), 1, text.size(), file_) != text.size()) return false;
        pos_ += length;
        (number == field::kEntryKey ? key : value) = std::move(text);
      } else if (!skip(length, end)) {
        return false;
      }
    }
    return pos_ == end;
  }

  // Seven bits per byte, lowest group first, high bit meaning more follow: 0xAC 0x02 is 44 + (2 <<
  // 7) = 300. Ten bytes at most; a tenth that still asks for more is an error.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = std::fgetc(file_);
      if (c == EOF) return false;
      ++pos_;
      out |= std::uint64_t{static_cast<unsigned char>(c) & 0x7Fu} << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }

  // Seeks instead of reading, which is why large weights inside the file cost no memory.
  bool skip(std::uint64_t n, std::uint64_t end) {
    if (n > end - pos_) return false;
    if (::fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    pos_ += n;
    return true;
  }

  std::FILE* file_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

}  // namespace

// An empty list means the scan succeeded and found no external tensor, which differs from nullopt.
// An empty file gives nullopt.
std::optional<std::vector<std::string>> external_data_files(const std::string& model_path) {
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(model_path.c_str(), "rb"));
  if (!file) return std::nullopt;
  if (::fseeko(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const off_t size = ::ftello(file.get());
  if (size <= 0 || ::fseeko(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  Scanner scanner(file.get(), static_cast<std::uint64_t>(size));
  std::vector<std::string> found;
  if (!scanner.message(Kind::Model, scanner.size(), 0, found)) return std::nullopt;
  return found;
}

// Judges the text alone: "weights/a.bin" passes, while "a//b", "a/" and "./a" fail on an empty or
// dot part. A NUL is refused because it would cut the name short as a C string.
bool is_safe_location(const std::string& location) {
  if (location.empty() || location.front() == '/' || location.find('\\') != std::string::npos ||
      location.find('\0') != std::string::npos) {
    return false;
  }
  std::string_view rest(location);
  while (true) {
    const auto slash = rest.find('/');
    // With no slash left, substr(0, npos) is the whole remainder, so the last part is tested
    // before the loop returns true.
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace tavrin
