// The script exporter: turns a render-parameters document into text that reproduces the
// same plot elsewhere (Rust, Python, R, JavaScript, React, HTML, JSON, shell).
//
// document -> written as a 25-key JSON object (write_render_params) -> default schema
// version applied -> one reshaping per format (normalised, hoisted or props form) ->
// printed with the value syntax of the target language.
//
// Layers are never interpreted: their parameter values are copied into the output as
// they were given. Everything here is pure, synchronous and keeps no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/params.hpp"

namespace kelvo::render_script {

enum class CodeFormat : std::uint32_t {
    ExpressionRust = 0,
    ScriptRust = 1,
    ExpressionPython = 2,
    ScriptPython = 3,
    ExpressionR = 4,
    ScriptR = 5,
    ExpressionJs = 6,
    ScriptJs = 7,
    ExpressionJsx = 8,
    ScriptReact = 9,
    ScriptHtml = 10,
    ScriptHtmlReact = 11,
    Json = 12,
    ScriptBash = 13,
};

inline constexpr std::array<std::string_view, 14> kCodeFormatNames{
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR",
    "ScriptR",        "ExpressionJs", "ScriptJs",       "ExpressionJsx", "ScriptReact",
    "ScriptHtml",     "ScriptHtmlReact", "Json",        "ScriptBash"};

std::string_view code_format_name(CodeFormat format);

// The Python exception class a bad `code_format` is raised as.
enum class CodeFormatErrorKind {
    ValueError,  // missing keyword; a mapping with other than one entry
    TypeError,   // neither a text nor a mapping
    Exception,   // a name that is not one of the 14 (plain Exception)
};

class CodeFormatError : public ReadError {
public:
    CodeFormatError(CodeFormatErrorKind kind, std::string message) : ReadError(std::move(message)), kind_(kind) {}
    CodeFormatErrorKind kind() const { return kind_; }

private:
    CodeFormatErrorKind kind_;
};

// Reads the `code_format` keyword, given as JSON (nullptr when the keyword is missing):
// one of the 14 names, or a mapping with exactly one entry whose key is a name (its
// value is not looked at). Throws CodeFormatError.
CodeFormat read_code_format(const json::Json* value);
// The mapping form, given only the mapping's keys: its values are never looked at, so a
// caller need not convert them.
CodeFormat read_code_format_keys(std::span<const std::string> keys);

// The document as the 25-key object, absent values as null, 32-bit floats widened and
// non-finite ones null. The schema version is written as it is (null when absent).
json::Json write_render_params(const params::RenderParams& params);

// Writes the document, gives it the default schema version when it has none, and prints
// it in the given format.
std::string render_to_script(const params::RenderParams& params, CodeFormat format);

// The same, for a document already written by write_render_params.
std::string render_to_script_aux(json::Json document, CodeFormat format);

// ---- The pieces of the formats, exposed for their tests. ----

// "Vector" when the document's "format" is the text "Vector", else "Raster".
std::string resolved_format(const json::Json& document);
// A copy whose "format" holds the resolved format, in its place.
json::Json with_resolved_format(const json::Json& document);
// The normalised document with "plot_type" and "plot_params" removed and their layers
// appended last as "layers" (the form the native API takes).
json::Json ergonomic_render_params(const json::Json& document);
// The props of the React component: camelCase names, nulls and non-props left out.
json::Json jsx_props_value(const json::Json& document);

// A JSON string literal: \" \\ \b \f \n \r \t, \u00xx for other control characters,
// everything else (non-ASCII included) copied.
std::string quoted(std::string_view text);

// The JSON text of a number: integers as digits, floats in the shortest form that reads
// back (".0" when whole, exponent form outside 1e-5..1e16), non-finite as null.
std::string number_text(const json::Json& number);

struct CurlyStyle {
    std::string_view indent;
    std::string_view null_word;
    std::string_view true_word;
    std::string_view false_word;
    bool quote_all_keys;
};
inline constexpr CurlyStyle kJavaScriptStyle{"  ", "null", "true", "false", false};
inline constexpr CurlyStyle kPythonStyle{"    ", "None", "True", "False", true};
// Pretty JSON is the brace syntax with JSON's words and every key quoted.
inline constexpr CurlyStyle kJsonStyle{"  ", "null", "true", "false", true};

// The brace-syntax printer (JavaScript and Python literals, pretty JSON).
std::string emit_curly(const json::Json& value, std::size_t depth, const CurlyStyle& style);
// The R printer: c(...) for flat vectors of scalars, list(...) for everything else.
std::string emit_r(const json::Json& value, std::size_t depth);
// JSON with no whitespace at all.
std::string compact_json(const json::Json& value);
// A Rust raw string literal holding the text unchanged.
std::string rust_raw_string(std::string_view text);

std::string python_call(const json::Json& document, std::size_t depth);
std::string r_call(const json::Json& document);
std::string jsx_element(const json::Json& document, std::size_t depth);

}  // namespace kelvo::render_script
