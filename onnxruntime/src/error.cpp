/*
 * Turns failed runtime calls into OrtError values and renders them in two forms. check_status
 * takes the runtime's status, and to_api_error sorts its message by whether it is valid UTF-8.
 * From there to_string gives the diagnostic form, built by the render overloads, while explain
 * gives one plain sentence, built by the listing helpers and said. Both pick their wording from
 * the kind and from whichever payload the error holds, and both must cope with an error that holds
 * none.
 */
#include "onnxruntime/src/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "onnxruntime/src/lib.h"
#include "onnxruntime/src/log.h"

namespace tavrin::ort {
namespace {

// Both kinds are escaped, so bytes that are not UTF-8 stay readable: the byte E9 comes out as the
// four characters \xe9.
std::string render(const OrtApiError& e) {
  return (e.kind == OrtApiError::Kind::Msg ? "Msg(" : "IntoStringError(") + quote_escaped(e.text) + ")";
}

// Two arrays of shape 1 by 7 give "[[1, 7], [1, 7]]"; an empty list gives "[]".
std::string render(const std::vector<std::vector<std::size_t>>& shapes) {
  std::string out = "[";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("[{}]", fmt::join(shapes[i], ", "));
  }
  return out + "]";
}

std::string render(const std::vector<ModelDimensions>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += "[";
    for (std::size_t j = 0; j < dims[i].size(); ++j) {
      if (j > 0) out += ", ";
      // An open dimension is "None" here but "?" in model_inputs, because this text is the
      // diagnostic form: {nullopt, 128} gives "[None, 128]".
      out += dims[i][j] ? std::to_string(*dims[i][j]) : "None";
    }
    out += "]";
  }
  return out + "]";
}

std::string render(const NonMatchingDimensionsError& e) {
  // The two counts are printed only for InputsCount, the one kind that sets them. Doubled braces
  // are fmt's escape for a literal brace.
  if (e.kind == NonMatchingDimensionsError::Kind::InputsCount) {
    return fmt::format(
        "InputsCount {{ inference_input_count: {}, model_input_count: {}, inference_input: {}, model_input: {} }}",
        e.inference_input_count, e.model_input_count, render(e.inference_input), render(e.model_input));
  }
  return fmt::format("InputsLength {{ inference_input: {}, model_input: {} }}", render(e.inference_input),
                     render(e.model_input));
}

// "a", "a and b", "a, b and c".
std::string listing(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // With three items, i = 1 puts ", " before the second and i = 2 puts " and " before the last.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The model's inputs as "input_ids [?, 128]", an open dimension shown as "?".
std::vector<std::string> model_inputs(const std::vector<ModelDimensions>& dims, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // Names are matched by position. An input beyond the end of names shows its shape alone, as in
    // "[?, ?]", and surplus names are ignored.
    std::string text = i < names.size() ? names[i] + " [" : "[";
    for (std::size_t j = 0; j < dims[i].size(); ++j) {
      if (j > 0) text += ", ";
      text += dims[i][j] ? std::to_string(*dims[i][j]) : "?";
    }
    out.push_back(text + "]");
  }
  return out;
}

std::vector<std::string> shapes_of(const std::vector<std::vector<std::size_t>>& shapes) {
  std::vector<std::string> out;
  for (const auto& shape : shapes) out.push_back(fmt::format("[{}]", fmt::join(shape, ", ")));
  return out;
}

std::string explain_dimensions(const NonMatchingDimensionsError& e, const std::vector<std::string>& names,
                               std::string_view giver) {
  // Both variants end in a blank, since the shapes, a count or "none." follow directly.
  const std::string given = giver.empty() ? ", but it was given " : ", but " + std::string(giver) + " gave it ";
  const auto model = listing(model_inputs(e.model_input, names));
  const auto arrays = listing(shapes_of(e.inference_input));
  // For this kind the counts are not set, so the sentence lists only the shapes.
  if (e.kind == NonMatchingDimensionsError::Kind::InputsLength) {
    return "The model takes " + model + given + arrays + ".";
  }
  std::string out = fmt::format("The model takes {} input{}", e.model_input_count, e.model_input_count == 1 ? "" : "s");
  // With no model shapes at hand the count stands alone, without empty parentheses.
  if (!model.empty()) out.append(" (").append(model).append(")");
  out += given;
  // Returns early because arrays is empty here and would leave "0 ()." at the end.
  if (e.inference_input_count == 0) return out + "none.";
  return out + fmt::format("{} ({}).", e.inference_input_count, arrays);
}

// The runtime's own text, ended as a sentence; bytes that are not UTF-8 escaped.
std::string said(const OrtApiError& e) {
  // "x\n" becomes "x." and "Stop!" stays as it is. Escaped text ends in a quotation mark, so it
  // also gets a full stop.
  std::string text = e.kind == OrtApiError::Kind::Msg ? e.text : quote_escaped(e.text);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

}  // namespace

const char* to_string(OrtErrorKind kind) noexcept {
  // No default label, so a compiler that checks switches can point out an enumerator without a
  // case. The return after the switch serves values outside the enumeration.
  switch (kind) {
    case OrtErrorKind::StringConversion: return "StringConversion";
    case OrtErrorKind::Environment: return "Environment";
    case OrtErrorKind::SessionOptions: return "SessionOptions";
    case OrtErrorKind::Session: return "Session";
    case OrtErrorKind::Allocator: return "Allocator";
    case OrtErrorKind::InOutCount: return "InOutCount";
    case OrtErrorKind::InputName: return "InputName";
    case OrtErrorKind::GetTypeInfo: return "GetTypeInfo";
    case OrtErrorKind::GetModelMetadata: return "GetModelMetadata";
    case OrtErrorKind::ModelMetadataGetProducerName: return "ModelMetadataGetProducerName";
    case OrtErrorKind::ModelMetadataGetGraphName: return "ModelMetadataGetGraphName";
    case OrtErrorKind::ModelMetadataGetDomain: return "ModelMetadataGetDomain";
    case OrtErrorKind::ModelMetadataGetDescription: return "ModelMetadataGetDescription";
    case OrtErrorKind::CastTypeInfoToTensorInfo: return "CastTypeInfoToTensorInfo";
    case OrtErrorKind::TensorElementType: return "TensorElementType";
    case OrtErrorKind::GetDimensionsCount: return "GetDimensionsCount";
    case OrtErrorKind::GetDimensions: return "GetDimensions";
    case OrtErrorKind::CreateCpuMemoryInfo: return "CreateCpuMemoryInfo";
    case OrtErrorKind::CreateTensorWithData: return "CreateTensorWithData";
    case OrtErrorKind::IsTensor: return "IsTensor";
    case OrtErrorKind::GetTensorTypeAndShape: return "GetTensorTypeAndShape";
    case OrtErrorKind::Run: return "Run";
    case OrtErrorKind::GetTensorMutableData: return "GetTensorMutableData";
    case OrtErrorKind::NonMatchingDimensions: return "NonMatchingDimensions";
    case OrtErrorKind::FileDoesNotExists: return "FileDoesNotExists";
    case OrtErrorKind::PointerShouldNotBeNull: return "PointerShouldNotBeNull";
    case OrtErrorKind::InvalidDimensions: return "InvalidDimensions";
    case OrtErrorKind::UndefinedTensorElementType: return "UndefinedTensorElementType";
    case OrtErrorKind::IsTensorCheck: return "IsTensorCheck";
    case OrtErrorKind::OutputElementType: return "OutputElementType";
  }
  return "Unknown";
}

OrtError OrtError::file_does_not_exist(std::string filename) {
  return OrtError(OrtErrorKind::FileDoesNotExists, std::move(filename));
}

OrtError OrtError::null_pointer(std::string object_name) {
  return OrtError(OrtErrorKind::PointerShouldNotBeNull, std::move(object_name));
}

std::string OrtError::to_string() const {
  // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on chained string concatenation here.
  std::string out = ort::to_string(kind_);
  // The payload is a variant, so at most one of these accessors is non-null. An error without
  // payload prints the bare kind, such as "InvalidDimensions".
  if (const auto* api = api_error()) {
    out.append("(").append(render(*api)).append(")");
  } else if (const auto* dims = dimensions()) {
    out.append("(").append(render(*dims)).append(")");
  } else if (const auto* s = text()) {
    // The two kinds made with a plain string differ in form: a path is shown as a named field, an
    // object name in parentheses.
    if (kind_ == OrtErrorKind::FileDoesNotExists) {
      out.append(" { filename: ").append(quote_escaped(*s)).append(" }");
    } else {
      out.append("(").append(quote_escaped(*s)).append(")");
    }
  }
  return out;
}

std::string OrtError::explain(const std::vector<std::string>& input_names, std::string_view giver) const {
  // Dimension errors are the only ones that use input_names and giver; all others ignore both.
  if (const auto* dims = dimensions()) return explain_dimensions(*dims, input_names, giver);
  const auto* api = api_error();
  switch (kind_) {
    case OrtErrorKind::Run:
      // Without a runtime message there is nothing to quote, so this kind breaks out to the
      // general sentence at the end.
      if (api) return "The model refused the run: " + said(*api);
      break;
    case OrtErrorKind::OutputElementType:
      if (api) return "The model's output cannot be read: " + said(*api);
      break;
    case OrtErrorKind::InvalidDimensions:
      return "The model gave an output without dimensions; only outputs of rank 1 or more can be read.";
    case OrtErrorKind::IsTensorCheck: return "The model gave an output that is not a tensor.";
    case OrtErrorKind::UndefinedTensorElementType: return "The model has a tensor of undefined element type.";
    case OrtErrorKind::FileDoesNotExists:
      return "The file " + quote_escaped(text() ? *text() : "") + " does not exist.";
    case OrtErrorKind::PointerShouldNotBeNull:
      return "The inference runtime gave no " + (text() ? *text() : std::string("value")) + ".";
    default: break;
  }
  // An Allocator error with the message "out of memory" reads "The inference runtime failed at
  // Allocator: out of memory."; without a message it stops after the kind.
  std::string out = "The inference runtime failed at ";
  out += ort::to_string(kind_);
  return api ? out + ": " + said(*api) : out + ".";
}

std::ostream& operator<<(std::ostream& os, const OrtError& error) { return os << error.to_string(); }

// Decodes one code point per round: the lead byte gives the length and the top bits, and each
// further byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC. Empty input is
// valid.
bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      // Reached by a continuation byte with no lead before it (80 to BF) and by F8 to FF.
      return false;
    }
    // A sequence cut off by the end of the input is rejected here, which also keeps the reads
    // below in bounds.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // C0 AF decodes to 0x2F, which fits in one byte, so the two-byte form is overlong and ends
      // here.
      return false;
    }
    i += len;
  }
  return true;
}

OrtApiError to_api_error(std::string_view bytes) {
  return {is_valid_utf8(bytes) ? OrtApiError::Kind::Msg : OrtApiError::Kind::IntoStringError, std::string(bytes)};
}

OrtResult<void> check_status(OrtStatus* status, OrtErrorKind kind) {
  if (status == nullptr) return {};
  // The status owns the message text, so it must live until to_api_error has copied the bytes into
  // the error. It is released on return; a null message becomes an empty text.
  Owned<OrtStatus> owned(status);
  const char* message = api().GetErrorMessage(owned.get());
  return OrtError(kind, to_api_error(message != nullptr ? message : ""));
}

}  // namespace tavrin::ort
