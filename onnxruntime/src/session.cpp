/*
 * Builds a session from a model file and runs it. A SessionBuilder gathers runtime options, each
 * step consuming the builder and returning it or an error; with_model_from_file ends the chain by
 * creating the session and copying out the names, types, dimensions and metadata it reports. When
 * a forms folder is set, shared_form first finds or writes, under a folder lock, an optimized
 * model with pre-packed weights that several processes can map, and an error there leads back to
 * the plain file. Session::run checks shapes against the stored inputs, wraps the arrays as
 * tensors and reads the outputs.
 */
#include "onnxruntime/src/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "onnxruntime/src/log.h"
#include "onnxruntime/src/page_cache.h"
#include "onnxruntime/src/tensor/ort_tensor.h"

namespace tavrin::ort {
namespace {

constexpr std::string_view kTarget = "onnxruntime::session";

// An axis without a fixed size prints as None, so an image batch of open size reads "[None, 3,
// 224, 224]".
std::string render_dimensions(const ModelDimensions& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += dims[i] ? std::to_string(*dims[i]) : "None";
  }
  return out + "]";
}

// The text, or `kind` carrying the raw bytes when they are not UTF-8.
OrtResult<std::string> copy_text(const char* text, OrtErrorKind kind) {
  // `text` must not be null and must end in a zero byte; the result is a copy, so the runtime's
  // buffer may be freed afterwards.
  std::string_view s(text);
  if (!is_valid_utf8(s)) return OrtError(kind, OrtApiError{OrtApiError::Kind::IntoStringError, std::string(s)});
  return std::string(s);
}

struct TypeAndDims {
  TensorElementDataType type;
  ModelDimensions dims;
};

// Takes the type info over and keeps it until the return, because tensor_info points into it and
// GetTensorElementType and get_tensor_dimensions both read through that pointer.
OrtResult<TypeAndDims> read_type_info(Owned<OrtTypeInfo> type_info) {
  if (!type_info) return OrtError::null_pointer("TypeInfo");
  Borrowed<const OrtTensorTypeAndShapeInfo> tensor_info = nullptr;
  if (auto s = check_status(api().CastTypeInfoToTensorInfo(type_info.get(), &tensor_info),
                            OrtErrorKind::CastTypeInfoToTensorInfo);
      !s) {
    return std::move(s).error();
  }
  // Borrowed from the type info; null when the value is not a tensor (a sequence or map).
  if (tensor_info == nullptr) return OrtError::null_pointer("TensorInfo");
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto s = check_status(api().GetTensorElementType(tensor_info, &element), OrtErrorKind::TensorElementType); !s) {
    return std::move(s).error();
  }
  // The call can succeed and still report no element type; such a value is refused here, so it
  // never reaches an Input or Output.
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED) return OrtError(OrtErrorKind::UndefinedTensorElementType);
  auto dims = get_tensor_dimensions(tensor_info);
  if (!dims) return std::move(dims).error();
  TypeAndDims out{static_cast<TensorElementDataType>(element), {}};
  out.dims.reserve(dims->size());
  for (std::int64_t d : dims.value()) {
    // The runtime reports -1 for an axis the model leaves open. It becomes an empty optional,
    // which validate_input_shapes lets any length match.
    if (d == -1) {
      out.dims.emplace_back(std::nullopt);
    } else {
      out.dims.emplace_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(d) & 0xFFFFFFFFu));
    }
  }
  return out;
}

template <class T>
std::string render_arrays(const std::vector<Array<T>>& arrays) {
  constexpr std::size_t kMaxValues = 64;  // keeps the log line bounded for images and long windows
  std::string out = "[";
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& a = arrays[i];
    // An array of 100 values prints its first 64 followed by ", ... (36 more)"; one of 64 or fewer
    // prints whole, without the suffix.
    const std::size_t shown = std::min(a.size(), kMaxValues);
    out += fmt::format("Array {{ shape: [{}], values: [{}{}] }}", fmt::join(a.shape(), ", "),
                       fmt::join(a.values().begin(), a.values().begin() + static_cast<std::ptrdiff_t>(shown), ", "),
                       shown < a.size() ? fmt::format(", ... ({} more)", a.size() - shown) : "");
  }
  return out + "]";
}

std::string render_inputs(const std::vector<Input>& inputs) {
  std::string out = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(inputs[i]);
  }
  return out + "]";
}

// ---- shared form ----

constexpr const char* kFormModel = "model.onnx";
constexpr const char* kFormData = "model.onnx.data";
// Sizes and checksums of the form's files, written last, so a form without it is unfinished.
constexpr const char* kFormRecord = "checksums";
// check_form compares this line exactly. Changing it, as a new record layout needs, makes existing
// forms count as damaged, and they are written again on next use.
constexpr std::string_view kRecordHeader = "tavrin shared form 1";
// A form is written in seconds to a minute; a process that held the lock longer is stuck.
constexpr auto kLockWait = std::chrono::minutes(10);

// Hash behind a form's folder name. The value depends on the pieces and on the order they are
// added in, so changing either in shared_form_folder means that forms already on disk are no
// longer found.
struct Fnv1a {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      value ^= static_cast<unsigned char>(c);
      value *= 0x100000001b3ULL;
    }
    value ^= 0xff;  // a separator, so "ab"+"c" and "a"+"bc" differ
    value *= 0x100000001b3ULL;
  }
};

// The processor as the pre-packing sees it: model and feature flags of the first one listed.
std::string processor_identity() {
  // If the file cannot be opened, the loop ends at once and the identity is empty, so the folder
  // name then says nothing about the processor.
  std::ifstream in("/proc/cpuinfo");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) break;  // the end of the first processor
    // x86 and Arm kernels label these lines differently ("flags" against "Features"), so both sets
    // are listed and those absent add nothing. The whole line is kept, values included.
    for (const char* key : {"vendor_id", "model name", "flags", "Features", "CPU implementer", "CPU part"}) {
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

// Forces a file or folder to disk, so a renamed form is never found half-written after a crash.
void sync_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Best effort: a failure to open or sync is not reported. A form damaged for that reason is
  // still caught later, when check_form compares sizes and checksums.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The message kind set here is what reason() looks for, so these texts are logged bare, without
// the rendering given to runtime errors.
OrtError form_error(std::string message) {
  return OrtError(OrtErrorKind::Session, OrtApiError::msg(std::move(message)));
}

// A form's own errors by their message; the runtime's as it renders them.
std::string reason(const OrtError& error) {
  const OrtApiError* api = error.api_error();
  return api != nullptr && api->kind == OrtApiError::Kind::Msg ? api->text : error.to_string();
}

// Reads errno when called, so it belongs directly after the failing call.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The forms folder, made when missing; refused unless this user alone may write to it, since
// whoever can write there could replace what every process maps. A folder on a read-only mount
// (forms written beforehand, as a cluster's model volume holds them) is written by nobody here.
OrtResult<void> private_folder(const std::filesystem::path& forms) {
  // The result for the parents is not looked at, because mkdir below fails and reports it if they
  // are absent. Only the last folder gets mode 0700; the parents get the default one.
  std::error_code ec;
  std::filesystem::create_directories(forms.parent_path(), ec);
  // EEXIST is the usual case after the first start and also covers two processes creating the
  // folder at once; the checks below then decide whether it is acceptable.
  if (::mkdir(forms.c_str(), 0700) != 0 && errno != EEXIST) {
    return form_error(fmt::format("cannot create {}: {}", forms.string(), errno_text()));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused by the
  // S_ISDIR test, even one that leads to a folder.
  if (::lstat(forms.c_str(), &st) != 0) {
    return form_error(fmt::format("cannot examine {}: {}", forms.string(), errno_text()));
  }
  if (!S_ISDIR(st.st_mode)) return form_error(fmt::format("{} is not a folder", forms.string()));
  struct statvfs fs {};
  // This has to come before the owner check, since a read-only volume often belongs to another
  // user. If statvfs itself fails, the stricter owner check applies.
  if (::statvfs(forms.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return {};
  // For this user's own folder, mode 0700 or 0755 passes, while 0775 is refused for its group
  // write bit. A folder of another owner is refused whatever its mode.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return form_error(fmt::format("{} may be written by others than this user (owner uid {}, mode {:o})",
                                  forms.string(), st.st_uid, st.st_mode & 07777));
  }
  return {};
}

// An exclusive lock on the forms folder, held while a form is checked again and written, so
// processes that start together write it once and the rest wait. Released when the process ends.
class FolderLock {
 public:
  static OrtResult<FolderLock> take(const std::filesystem::path& folder) {
    // The folder's own descriptor carries the lock, so no lock file is left behind. Wrapping it at
    // once means that each error return below closes it.
    FolderLock lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.fd_ < 0) return form_error(fmt::format("cannot open {}: {}", folder.string(), errno_text()));
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // flock has no timeout, so the lock is tried without blocking every 20 ms until the deadline.
    // A lock held elsewhere or a signal means another try; other errors end the wait.
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return form_error(fmt::format("cannot lock {}: {}", folder.string(), errno_text()));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return form_error(fmt::format("another process held the lock on {} too long", folder.string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lock;
  }
  // The source is left with -1, so its destructor closes nothing. Closing the shared descriptor
  // there would drop the lock while the new owner still relies on it.
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

struct FileRecord {
  std::string name;
  std::uintmax_t size = 0;
  std::uint64_t sum = 0;
};

// Size and checksum of one of the form's files, read whole into the page cache in base pages on
// the way (see cache_in_base_pages).
OrtResult<FileRecord> record_file(const std::filesystem::path& folder, const std::string& name) {
  const auto path = folder / name;
  struct stat st {};
  // A symbolic link counts as missing too, since lstat looks at the link itself; a form consists
  // of regular files only.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return form_error(fmt::format("{} is missing", name));
  Checksum sum;
  if (const auto failed = cache_in_base_pages(path, &sum); !failed.empty()) {
    return form_error(fmt::format("{} cannot be read: {}", name, failed));
  }
  return FileRecord{name, static_cast<std::uintmax_t>(st.st_size), sum.value()};
}

// A file of 1200 bytes with checksum 255 gives "model.onnx 1200 00000000000000ff". check_form
// splits the line at white space, so a recorded name must not contain any.
std::string render_record(const std::vector<FileRecord>& files) {
  std::string out = std::string(kRecordHeader) + "\n";
  for (const auto& f : files) out += fmt::format("{} {} {:016x}\n", f.name, f.size, f.sum);
  return out;
}

// Whether the form in `folder` is whole: every file the record names, at its size and checksum.
// The message says what differs.
OrtResult<void> check_form(const std::filesystem::path& folder) {
  std::ifstream in(folder / kFormRecord);
  std::string header;
  if (!in || !std::getline(in, header)) return form_error(fmt::format("it has no {} file", kFormRecord));
  if (header != kRecordHeader) return form_error(fmt::format("its {} file is not one this server writes", kFormRecord));
  std::vector<FileRecord> recorded;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    FileRecord r;
    // The size is read as decimal and the checksum as hexadecimal, matching render_record. Only
    // the two known names pass, so a record cannot send the check to a path outside the folder.
    if (!(fields >> r.name >> r.size >> std::hex >> r.sum) || (r.name != kFormModel && r.name != kFormData)) {
      return form_error(fmt::format("its {} file holds a line this server does not write: {}", kFormRecord, line));
    }
    recorded.push_back(std::move(r));
  }
  // Without this test an empty record would pass, because the loops below would have nothing to
  // compare.
  if (std::none_of(recorded.begin(), recorded.end(), [](const FileRecord& r) { return r.name == kFormModel; })) {
    return form_error(fmt::format("its {} file names no {}", kFormRecord, kFormModel));
  }
  // Sizes first, which cost nothing; the data file is read last, right before it is mapped.
  for (const auto& r : recorded) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder / r.name, ec);
    if (ec) return form_error(fmt::format("{} is missing", r.name));
    if (size != r.size) return form_error(fmt::format("{} has {} bytes, {} when it was written", r.name, size, r.size));
  }
  // "model.onnx" is a prefix of "model.onnx.data" and so sorts before it, which puts the data file
  // at the end. Renaming either file can change that order.
  std::sort(recorded.begin(), recorded.end(), [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
  for (const auto& r : recorded) {
    auto now = record_file(folder, r.name);
    if (!now) return std::move(now).error();
    // The size is compared again because the file may have changed since the first loop, which
    // looked at sizes alone.
    if (now->size != r.size || now->sum != r.sum) {
      return form_error(fmt::format("{} differs from the file written (checksum {:016x}, {:016x} when written)", r.name,
                                    now->sum, r.sum));
    }
  }
  return {};
}

// Takes a damaged form out of the way so that its name is free for the rename that puts the new
// one in place. shared_form calls it with the folder lock held, so two writers do not remove the
// same form.
void remove_aside(const std::filesystem::path& folder) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep the name unique among processes on this machine and calls within
  // one; staying in the same parent folder keeps the rename on one file system.
  const auto aside = folder.parent_path() /
                     fmt::format(".{}.damaged-{}-{}", folder.filename().string(), ::getpid(), counter.fetch_add(1));
  std::error_code ec;
  // Renamed first, so no process finds half of it; files others map stay theirs until unmapped.
  std::filesystem::rename(folder, aside, ec);
  // If the rename failed, the folder is removed where it stands. An error here is dropped; if the
  // folder is still there and not empty, the final rename in shared_form fails and reports it.
  std::filesystem::remove_all(ec ? folder : aside, ec);
}

}  // namespace

// Derives the folder from what the written form depends on: the model's path and file identity,
// the runtime version, the processor and the optimization level. A change in one of them leads to
// a new folder instead of a stale form. A further option that alters what the runtime writes has
// to be added to this key, or forms written under different settings would share one folder.
std::optional<std::filesystem::path> shared_form_folder(const std::filesystem::path& forms,
                                                        const std::filesystem::path& model, int level) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  // Resolves relative parts and symbolic links, so different spellings of one path give the same
  // hash input.
  const auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(model, ec), ec);
  Fnv1a key;
  key.add(absolute.string());
  // No device number: a network mount gets another one on each machine, the inode stays.
  key.add(fmt::format("{} {} {}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  key.add(OrtGetApiBase()->GetVersionString());
  key.add(processor_identity());
  key.add(std::to_string(level));
  // The name is the file name plus 16 hexadecimal digits, such as "model.onnx-00000000000000ff",
  // so forms of several models can lie side by side.
  return forms / fmt::format("{}-{:016x}", model.filename().string(), key.value);
}

std::string to_string(const Input& input) {
  return fmt::format("Input {{ name: {}, input_type: {}, dimensions: {} }}", quote_escaped(input.name),
                     to_string(input.input_type), render_dimensions(input.dimensions));
}

OrtResult<std::vector<std::int64_t>> get_tensor_dimensions(Borrowed<const OrtTensorTypeAndShapeInfo> info) {
  std::size_t count = 0;
  if (auto s = check_status(api().GetDimensionsCount(info, &count), OrtErrorKind::GetDimensionsCount); !s) {
    return std::move(s).error();
  }
  // A value without axes is an error here, and read_type_info passes it on, so a model with a
  // scalar input or output fails to load.
  if (count == 0) return OrtError(OrtErrorKind::InvalidDimensions);
  std::vector<std::int64_t> dims(count);
  if (auto s = check_status(api().GetDimensions(info, dims.data(), count), OrtErrorKind::GetDimensions); !s) {
    return std::move(s).error();
  }
  return dims;
}

// ---- builder ----

OrtResult<SessionBuilder> Environment::new_session_builder() && {
  // Moved into a local, so the caller's handle is spent whether the call succeeds or not; on an
  // error it is released with the builder.
  Environment env = std::move(*this);
  OrtSessionOptions* options = nullptr;
  auto status = check_status(api().CreateSessionOptions(&options), OrtErrorKind::SessionOptions);
  // The options get their owner before the status is checked, so neither error return below can
  // leak them.
  SessionBuilder builder(std::move(env), Owned<OrtSessionOptions>(options));
  if (!status) return std::move(status).error();
  if (options == nullptr) return OrtError::null_pointer("SessionOptions");
  return builder;
}

OrtResult<SessionBuilder> SessionBuilder::with_optimization_level(int level) && {
  SessionBuilder self = std::move(*this);
  auto status = check_status(api().SetSessionGraphOptimizationLevel(self.session_options_ptr_.get(),
                                                                    static_cast<GraphOptimizationLevel>(level)),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  // Kept besides the runtime's copy because shared_form needs it for the folder name. It is set
  // only after the runtime accepted the level.
  self.level_ = level;
  return self;
}

OrtResult<SessionBuilder> SessionBuilder::with_number_threads(std::int16_t threads) && {
  SessionBuilder self = std::move(*this);
  auto status = check_status(api().SetIntraOpNumThreads(self.session_options_ptr_.get(), static_cast<int>(threads)),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  return self;
}

OrtResult<SessionBuilder> SessionBuilder::with_spinning(bool spin) && {
  SessionBuilder self = std::move(*this);
  // Spinning threads pick up new work faster but use processor time while they wait. The setting
  // covers the threads that split the work inside one operator.
  auto status = check_status(api().AddSessionConfigEntry(self.session_options_ptr_.get(),
                                                         "session.intra_op.allow_spinning", spin ? "1" : "0"),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  return self;
}

OrtResult<SessionBuilder> SessionBuilder::with_spinning_only_in_runs() && {
  auto spinning = std::move(*this).with_spinning(true);
  if (!spinning) return spinning;
  SessionBuilder self = std::move(spinning).value();
  // Spinning must be on for this to matter: the entry makes the threads stop spinning once no run
  // is in progress, so an idle session does not keep processors busy.
  auto status = check_status(api().AddSessionConfigEntry(self.session_options_ptr_.get(), "session.force_spinning_stop",
                                                         "1"),
                             OrtErrorKind::SessionOptions);
  if (!status) return std::move(status).error();
  return self;
}

OrtResult<SessionBuilder> SessionBuilder::with_shared_weights(std::filesystem::path forms) && {
  SessionBuilder self = std::move(*this);
  // Only stored here. The folder is created, checked and used when with_model_from_file runs, so a
  // bad path does not fail this step.
  self.forms_ = std::move(forms);
  return self;
}

// Returns the path of a whole, checked form, writing it first if needed. The order is a check
// without the lock, a second check under it, writing in a temporary folder, then a rename to the
// final name. forms_ must be set, which with_model_from_file tests before calling.
OrtResult<std::filesystem::path> SessionBuilder::shared_form(const std::filesystem::path& model) const {
  if (auto ok = private_folder(*forms_); !ok) return std::move(ok).error();
  const auto folder = shared_form_folder(*forms_, model, level_);
  if (!folder) return form_error(fmt::format("{} is not a readable file", model.string()));
  std::error_code ec;
  // No lock is needed for reading, since a form gets its final name only once complete. A form
  // that fails the check is not touched here; it is checked again under the lock before it is
  // replaced.
  if (std::filesystem::exists(*folder, ec) && check_form(*folder)) return *folder / kFormModel;

  auto lock = FolderLock::take(*forms_);
  if (!lock) return std::move(lock).error();
  // Another process may have written it, or replaced a damaged one, while this one waited.
  if (std::filesystem::exists(*folder, ec)) {
    auto whole = check_form(*folder);
    if (whole) return *folder / kFormModel;
    log(spdlog::level::warn, kTarget,
        fmt::format("The shared form of {} in {} is damaged ({}); writing it again.", model.string(), folder->string(),
                    reason(whole.error())));
    remove_aside(*folder);
  }

  // Written in a private folder first: the form appears whole, under its final name, or not at all.
  static std::atomic<unsigned> counter{0};
  // It lies beside the final folder because a rename is atomic only within one file system. The
  // leading dot, process id and counter keep it apart from finished forms and other writers.
  const auto temporary = folder->parent_path() /
                         fmt::format(".{}.tmp-{}-{}", folder->filename().string(), ::getpid(), counter.fetch_add(1));
  if (!std::filesystem::create_directory(temporary, ec) || ec) {
    return form_error(fmt::format("cannot create {}: {}", temporary.string(), ec ? ec.message() : "it exists"));
  }
  // From here on each error has to return through this, or the temporary folder, possibly with a
  // full copy of the weights, would stay on disk.
  auto fail = [&](std::string message) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    return form_error(std::move(message));
  };

  const OrtApi& ort = api();
  OrtSessionOptions* raw_options = nullptr;
  // The writing settings go onto a copy. On the builder's own options they would make the later
  // session that opens the form, or the plain model, write a model file again.
  if (auto s = check_status(ort.CloneSessionOptions(session_options_ptr_.get(), &raw_options),
                            OrtErrorKind::SessionOptions);
      !s) {
    return fail(s.error().to_string());
  }
  Owned<OrtSessionOptions> options(raw_options);
  const auto written = temporary / kFormModel;
  // The first entry moves large weights out of the model into a data file of their own, the second
  // stores them already pre-packed. The data file is named without a folder, so the model still
  // finds it after the rename.
  const std::pair<const char*, const char*> entries[] = {
      {"session.optimized_model_external_initializers_file_name", kFormData},
      {"session.save_external_prepacked_constant_initializers", "1"},
  };
  for (const auto& [key, value] : entries) {
    if (auto s = check_status(ort.AddSessionConfigEntry(options.get(), key, value), OrtErrorKind::SessionOptions); !s) {
      return fail(s.error().to_string());
    }
  }
  // With this path set, creating the session below is what writes the optimized model; there is no
  // separate call for saving.
  if (auto s = check_status(ort.SetOptimizedModelFilePath(options.get(), written.c_str()),
                            OrtErrorKind::SessionOptions);
      !s) {
    return fail(s.error().to_string());
  }
  OrtSession* raw_session = nullptr;
  auto created = check_status(ort.CreateSession(env_.env_ptr(), model.c_str(), options.get(), &raw_session),
                              OrtErrorKind::Session);
  Owned<OrtSession>(raw_session).reset();  // only its writing was wanted
  // The writing session's heap (a copy of the weights and their packing) goes back to the
  // system, so the process that wrote the form holds no more than the ones that only map it.
  ::malloc_trim(0);
  // Looked at only after the session is released and the heap trimmed, so that happens on failure
  // as well.
  if (!created) return fail(created.error().to_string());
  if (!std::filesystem::is_regular_file(written, ec)) return fail("the runtime wrote no model file");

  // Read-only from here on: nothing of ours ever opens a form's file for writing again.
  std::vector<FileRecord> files;
  for (const char* name : {kFormModel, kFormData}) {
    if (std::string(name) == kFormData && !std::filesystem::exists(temporary / name, ec)) continue;  // no large weights
    // Written to disk before record_file reads it: the kernel does not drop dirty pages, so they
    // would stay in the cache as the runtime's writes left them instead of being read again in
    // base pages.
    sync_path(temporary / name);
    auto record = record_file(temporary, name);
    if (!record) return fail(record.error().to_string());
    files.push_back(std::move(record).value());
    // Comes after the checksum is taken; mode 0444 lets other users map the file but leaves nobody
    // a write bit.
    std::filesystem::permissions(temporary / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read,
                                 ec);
    if (ec) return fail(fmt::format("cannot make {} read-only: {}", name, ec.message()));
  }
  {
    // The inner scope closes the stream before the mode is changed and the file synced. flush is
    // tested so that a full disk is reported here and not found later as a damaged form.
    std::ofstream out(temporary / kFormRecord, std::ios::binary);
    out << render_record(files);
    if (!out.flush()) return fail(fmt::format("cannot write {}", (temporary / kFormRecord).string()));
  }
  std::filesystem::permissions(temporary / kFormRecord,
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read,
                               ec);
  // Contents first, then the folder that lists them, then the rename, then the parent that holds
  // the new name. In another order a crash could leave the final name pointing at files not yet on
  // disk.
  sync_path(temporary / kFormRecord);
  sync_path(temporary);
  std::filesystem::rename(temporary, *folder, ec);
  if (ec) return fail(fmt::format("cannot rename {} to {}: {}", temporary.string(), folder->string(), ec.message()));
  sync_path(folder->parent_path());
  log(spdlog::level::info, kTarget,
      fmt::format("Wrote the shared form of {} to {}.", model.string(), folder->string()));
  return *folder / kFormModel;
}

// Creates the session, from the shared form if one is set and usable, then asks it for everything
// Session stores. Runtime objects get an owner right after the call that returned them and before
// its status is read, so the many early returns leak nothing.
OrtResult<Session> SessionBuilder::with_model_from_file(const std::filesystem::path& path) && {
  SessionBuilder self = std::move(*this);  // released on every path out of here
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return OrtError::file_does_not_exist(path.string());
  const OrtApi& ort = api();

  // Used for the form and for the plain file alike, with the same environment and options, so the
  // two sessions differ only in the file they are loaded from.
  auto create = [&](const std::filesystem::path& file) -> OrtResult<Owned<OrtSession>> {
    OrtSession* raw = nullptr;
    auto created = check_status(ort.CreateSession(self.env_.env_ptr(), file.c_str(), self.session_options_ptr_.get(),
                                                  &raw),
                                OrtErrorKind::Session);
    Owned<OrtSession> owner(raw);
    if (!created) return std::move(created).error();
    if (!owner) return OrtError::null_pointer("Session");
    return owner;
  };
  // Stays empty when no forms folder is set and is emptied again when the form fails; in both
  // cases the plain file is loaded below.
  std::optional<OrtResult<Owned<OrtSession>>> shared;
  if (self.forms_) {
    // The form's files are in the page cache in base pages now: its check read them so.
    auto form = self.shared_form(path);
    if (form) shared = create(form.value());
    // Picks the error of finding or writing the form, else that of opening it, else null. It may
    // point into `shared`, so the reset has to come after the message is built.
    const OrtError* why = !form ? &form.error() : (shared && !*shared) ? &shared->error() : nullptr;
    if (why != nullptr) {
      log(spdlog::level::warn, kTarget,
          fmt::format("The shared form of {} could not be used, so this process holds its own copy of the weights: {}",
                      path.string(), reason(*why)));
      shared.reset();
    }
  }
  // An error in `loaded` therefore comes from the plain file; trouble with the form alone costs a
  // warning and a private copy of the weights.
  auto loaded = shared ? std::move(*shared) : create(path);
  if (!loaded) return std::move(loaded).error();
  Owned<OrtSession> session = std::move(loaded).value();

  Borrowed<OrtAllocator> allocator = nullptr;
  if (auto s = check_status(ort.GetAllocatorWithDefaultOptions(&allocator), OrtErrorKind::Allocator); !s) {
    return std::move(s).error();
  }
  // This allocator belongs to the runtime and is not released here. The names and metadata texts
  // below are allocated with it and freed through it.
  if (allocator == nullptr) return OrtError::null_pointer("Allocator");

  auto memory_info = MemoryInfo::create();
  if (!memory_info) return std::move(memory_info).error();

  std::size_t input_count = 0;
  std::size_t output_count = 0;
  if (auto s = check_status(ort.SessionGetInputCount(session.get(), &input_count), OrtErrorKind::InOutCount); !s) {
    return std::move(s).error();
  }
  if (auto s = check_status(ort.SessionGetOutputCount(session.get(), &output_count), OrtErrorKind::InOutCount); !s) {
    return std::move(s).error();
  }
  // A model without inputs or without outputs is refused, even though both calls succeeded.
  if (input_count == 0 || output_count == 0) {
    return OrtError(OrtErrorKind::InOutCount, OrtApiError::msg("No nodes in model"));
  }

  // Name, element type and dimensions of input or output `i`.
  auto describe = [&](bool is_input, std::size_t i) -> OrtResult<std::pair<std::string, TypeAndDims>> {
    // Inputs and outputs share this code, so a failure on an output's name is also reported with
    // the InputName kind.
    char* raw_name = nullptr;
    auto named = check_status(is_input ? ort.SessionGetInputName(session.get(), i, allocator, &raw_name)
                                       : ort.SessionGetOutputName(session.get(), i, allocator, &raw_name),
                              OrtErrorKind::InputName);
    Allocated<char> name_owner(raw_name, AllocatorFree{allocator});
    if (!named) return std::move(named).error();
    if (!name_owner) return OrtError::null_pointer("InputName");
    auto name = copy_text(name_owner.get(), OrtErrorKind::StringConversion);
    if (!name) return std::move(name).error();

    OrtTypeInfo* type_info = nullptr;
    auto typed = check_status(is_input ? ort.SessionGetInputTypeInfo(session.get(), i, &type_info)
                                       : ort.SessionGetOutputTypeInfo(session.get(), i, &type_info),
                              OrtErrorKind::GetTypeInfo);
    Owned<OrtTypeInfo> type_owner(type_info);
    if (!typed) return std::move(typed).error();
    // Ownership moves into read_type_info, which frees the type info on return; only the element
    // type and copied dimensions come back.
    auto type = read_type_info(std::move(type_owner));
    if (!type) return std::move(type).error();
    return std::pair{std::move(name).value(), std::move(type).value()};
  };

  std::vector<Input> inputs;
  // The order of the runtime's indexes is kept, and Session::run relies on it: array `i` is
  // checked against and named after input `i`.
  inputs.reserve(input_count);
  for (std::size_t i = 0; i < input_count; ++i) {
    auto d = describe(true, i);
    if (!d) return std::move(d).error();
    inputs.push_back(Input{std::move(d->first), d->second.type, std::move(d->second.dims)});
  }
  std::vector<Output> outputs;
  outputs.reserve(output_count);
  for (std::size_t i = 0; i < output_count; ++i) {
    auto d = describe(false, i);
    if (!d) return std::move(d).error();
    outputs.push_back(Output{std::move(d->first), d->second.type, std::move(d->second.dims)});
  }

  OrtModelMetadata* raw_metadata = nullptr;
  auto got_metadata = check_status(ort.SessionGetModelMetadata(session.get(), &raw_metadata),
                                   OrtErrorKind::GetModelMetadata);
  Owned<OrtModelMetadata> metadata_owner(raw_metadata);
  if (!got_metadata) return std::move(got_metadata).error();
  if (!metadata_owner) return OrtError::null_pointer("ModelMetadata");

  using Getter = OrtStatus*(ORT_API_CALL*)(const OrtModelMetadata*, OrtAllocator*, char**)NO_EXCEPTION;
  // One row per text call: the call, the error kind used for its failure and for bad text, the
  // name reported when it returns null, and where the copy goes. Another call of the same
  // signature needs only a new row.
  struct Field {
    Getter getter;
    OrtErrorKind kind;
    const char* object_name;
    std::string* target;
  };
  ModelMetadata metadata;
  const Field fields[] = {
      {ort.ModelMetadataGetProducerName, OrtErrorKind::ModelMetadataGetProducerName, "ModelMetadataProducerName",
       &metadata.model_metadata_get_producername},
      {ort.ModelMetadataGetGraphName, OrtErrorKind::ModelMetadataGetGraphName, "model_metadata_get_graphname",
       &metadata.model_metadata_get_graphname},
      {ort.ModelMetadataGetDomain, OrtErrorKind::ModelMetadataGetDomain, "model_metadata_get_domain",
       &metadata.model_metadata_get_domain},
      {ort.ModelMetadataGetDescription, OrtErrorKind::ModelMetadataGetDescription, "model_metadata_get_description",
       &metadata.model_metadata_get_description},
  };
  for (const Field& f : fields) {
    char* raw = nullptr;
    auto s = check_status(f.getter(metadata_owner.get(), allocator, &raw), f.kind);
    // The deleter is skipped for a null pointer, so a failed call that set nothing is fine here.
    Allocated<char> owner(raw, AllocatorFree{allocator});
    if (!s) return std::move(s).error();
    if (!owner) return OrtError::null_pointer(f.object_name);
    // Text that is not UTF-8 is reported with the kind of the call that returned it.
    auto text = copy_text(owner.get(), f.kind);
    if (!text) return std::move(text).error();
    *f.target = std::move(text).value();
  }
  {
    char** raw_keys = nullptr;
    std::int64_t key_count = 0;
    auto s = check_status(ort.ModelMetadataGetCustomMetadataMapKeys(metadata_owner.get(), allocator, &raw_keys,
                                                                    &key_count),
                          OrtErrorKind::GetModelMetadata);
    // The keys, and the array that lists them, go back to the allocator.
    std::vector<Allocated<char>> keys;
    // A null array means there are no custom entries. Each key gets its owner before the status is
    // read, so they are freed on every way out.
    for (std::int64_t i = 0; raw_keys != nullptr && i < key_count; ++i)
      keys.emplace_back(raw_keys[i], AllocatorFree{allocator});
    // Owns only the list; the key pointers were already copied out of it, so the order in which
    // list and keys are freed does not matter.
    Allocated<char*> array_owner(raw_keys, AllocatorFree{allocator});
    if (!s) return std::move(s).error();
    for (const auto& key : keys) {
      char* raw = nullptr;
      auto got = check_status(ort.ModelMetadataLookupCustomMetadataMap(metadata_owner.get(), allocator, key.get(),
                                                                       &raw),
                              OrtErrorKind::GetModelMetadata);
      Allocated<char> value(raw, AllocatorFree{allocator});
      if (!got) return std::move(got).error();
      // A key that has no value is left out and is not an error.
      if (!value) continue;
      auto k = copy_text(key.get(), OrtErrorKind::GetModelMetadata);
      auto v = copy_text(value.get(), OrtErrorKind::GetModelMetadata);
      // Only text entries are kept; a key or value that is not UTF-8 is skipped.
      if (k && v) metadata.custom.emplace(std::move(k).value(), std::move(v).value());
    }
  }
  // Possible because the metadata was copied into strings above; nothing kept refers to this
  // object any more.
  metadata_owner.reset();

  // The environment handle is cloned because the builder's own goes away with `self` on return,
  // while the runtime needs an environment for as long as the session lives.
  return Session(std::move(inputs), std::move(outputs), std::move(metadata), std::move(memory_info).value(),
                 self.env_.clone(), std::move(session), allocator);
}

// ---- runs ----

template <class T>
OrtResult<void> validate_input_shapes(const std::vector<Input>& inputs, const std::vector<Array<T>>& arrays) {
  // Both this and model_dims copy for the error value, so they are called only on a mismatch and a
  // fitting run pays nothing for them.
  auto shapes = [&] {
    std::vector<std::vector<std::size_t>> out;
    out.reserve(arrays.size());
    for (const auto& a : arrays) out.push_back(a.shape());
    return out;
  };
  auto model_dims = [&] {
    std::vector<ModelDimensions> out;
    out.reserve(inputs.size());
    for (const auto& in : inputs) out.push_back(in.dimensions);
    return out;
  };
  // Tested first, since the loop below indexes `inputs` by the position of the array.
  if (arrays.size() != inputs.size()) {
    log(spdlog::level::err, kTarget,
        fmt::format("Non-matching number of inputs: {} (inference) vs {} (model)", arrays.size(), inputs.size()));
    NonMatchingDimensionsError e;
    e.kind = NonMatchingDimensionsError::Kind::InputsCount;
    e.inference_input_count = arrays.size();
    e.model_input_count = inputs.size();
    e.inference_input = shapes();
    e.model_input = model_dims();
    return OrtError(std::move(e));
  }
  bool fits = true;
  for (std::size_t i = 0; i < arrays.size() && fits; ++i) {
    const auto& dims = inputs[i].dimensions;
    const auto& shape = arrays[i].shape();
    // The number of axes has to agree even where sizes are open; it also keeps the axis loop
    // inside both lists.
    if (dims.size() != shape.size()) {
      fits = false;
      break;
    }
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      // For dimensions [None, 3], a shape of [8, 3] fits because the open axis takes any length,
      // while [8, 4] fails at axis 1.
      if (dims[axis] && *dims[axis] != shape[axis]) {
        fits = false;
        break;
      }
    }
  }
  if (!fits) {
    log(spdlog::level::err, kTarget,
        fmt::format("Different input lengths: {} vs {}", render_inputs(inputs), render_arrays(arrays)));
    NonMatchingDimensionsError e;
    e.kind = NonMatchingDimensionsError::Kind::InputsLength;
    e.inference_input = shapes();
    e.model_input = model_dims();
    return OrtError(std::move(e));
  }
  return {};
}

// Takes the arrays by value and moves them into tensors, in the order of the model's inputs. The
// name pointers borrow from inputs_ and outputs_, and the value pointers from `tensors`, so these
// have to stay unchanged until the runtime's call returns.
template <class T>
OrtResult<std::vector<OrtOwnedTensor>> Session::run(std::vector<Array<T>> input_arrays) {
  if (auto v = validate_input_shapes(inputs_, input_arrays); !v) return std::move(v).error();

  std::vector<const char*> input_names;
  input_names.reserve(inputs_.size());
  for (const auto& in : inputs_) input_names.push_back(in.name.c_str());
  std::vector<const char*> output_names;
  output_names.reserve(outputs_.size());
  for (const auto& out : outputs_) output_names.push_back(out.name.c_str());

  std::vector<OrtTensor<T>> tensors;
  tensors.reserve(input_arrays.size());
  for (auto& array : input_arrays) {
    auto tensor = OrtTensor<T>::from_array(memory_info_, std::move(array));
    // Tensors built so far are released with the vector, so a failure halfway needs no cleanup.
    if (!tensor) return std::move(tensor).error();
    tensors.push_back(std::move(tensor).value());
  }
  std::vector<const OrtValue*> input_values;
  input_values.reserve(tensors.size());
  for (const auto& t : tensors) input_values.push_back(t.c_ptr());

  // A null slot asks the runtime to allocate that output itself, which suits open axes whose
  // length is known only after the run.
  std::vector<OrtValue*> slots(outputs_.size(), nullptr);
  auto ran = check_status(api().Run(session_ptr_.get(), nullptr, input_names.data(), input_values.data(),
                                    input_values.size(), output_names.data(), output_names.size(), slots.data()),
                          OrtErrorKind::Run);
  // Every slot gets its owner at once, so a failure below releases the rest.
  std::vector<OrtOwnedTensor> outputs;
  outputs.reserve(slots.size());
  for (OrtValue* v : slots) outputs.push_back(OrtOwnedTensor(Owned<OrtValue>(v)));
  // Checked after the slots have their owners, so outputs the runtime had already filled in before
  // failing are released too.
  if (!ran) return std::move(ran).error();
  // Reading follows the order of outputs_, and the first output that cannot be read fails the
  // whole run.
  for (auto& out : outputs) {
    if (auto r = out.read(); !r) return std::move(r).error();
  }
  return outputs;
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// element types instantiated below. A new numeric type needs a line here and an ElementTypeOf
// entry in lib.h.
#define TAVRIN_ORT_RUN(T)                                                                                        \
  template OrtResult<void> validate_input_shapes<T>(                                                             \
      const std::vector<Input>&, const std::vector<Array<T>>&); /* NOLINT(bugprone-macro-parentheses): a type */ \
  template OrtResult<std::vector<OrtOwnedTensor>> Session::run<T>(                                               \
      std::vector<Array<T>>); /* NOLINT(bugprone-macro-parentheses): a type */
TAVRIN_ORT_RUN(float)
TAVRIN_ORT_RUN(double)
TAVRIN_ORT_RUN(std::int8_t)
TAVRIN_ORT_RUN(std::uint8_t)
TAVRIN_ORT_RUN(std::int16_t)
TAVRIN_ORT_RUN(std::uint16_t)
TAVRIN_ORT_RUN(std::int32_t)
TAVRIN_ORT_RUN(std::uint32_t)
TAVRIN_ORT_RUN(std::int64_t)
TAVRIN_ORT_RUN(std::uint64_t)
#undef TAVRIN_ORT_RUN

}  // namespace tavrin::ort
