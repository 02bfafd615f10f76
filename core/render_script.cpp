/*
 * Turns render parameters into one of fourteen texts that reproduce the render: Rust, Python and R
 * calls and scripts, JavaScript, JSX and React code, two HTML pages, pretty JSON and a bash
 * command line. write_render_params first turns the parameters into a JSON object with every field
 * present, and render_to_script_aux puts the default version in place of a null one and picks the
 * output by CodeFormat. All the outputs share three recursive printers: curly-brace in a given
 * style, R, and compact JSON. These expand packed number lists and records element by element,
 * under a nesting guard. Small escapers then fit each string into its host syntax.
 */
#include "core/render_script.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/nesting_limit.hpp"

namespace kelvo::render_script {

using json::Json;

namespace {

// Used when the document has no string schema_version, for package pins, install hints and module
// URLs; render_to_script_aux also writes it in place of a null one.
constexpr std::string_view kDefaultSchemaVersion = "0.1.23";

// Where the generated pages load their packages from. React development builds, so that
// a page someone is editing reports mistakes in full.
constexpr std::string_view kCoreModuleUrl = "https://esm.sh/@kelvo/core@";
constexpr std::string_view kReactModuleUrl = "https://esm.sh/@kelvo/react@";
constexpr std::string_view kImportMapLoaderUrl = "https://esm.sh/dynamic-importmap@0.1.0";
constexpr std::string_view kReactJsxRuntimeUrl = "https://esm.sh/react@19.2.0/jsx-runtime?dev";
constexpr std::string_view kReactUrl = "https://esm.sh/react@19.2.0?dev";
constexpr std::string_view kReactDomUrl = "https://esm.sh/react-dom@19.2.0?dev";
constexpr std::string_view kReactDomClientUrl = "https://esm.sh/react-dom@19.2.0/client?dev";
// The repository path in script_r's install hint, written as a quoted R string.
constexpr std::string_view kRPackageRepository = "kelvo-project/kelvo";

// Builds indentation: a printer at depth d writes d copies of its indent unit, so repeat("  ", 3)
// gives six spaces.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Only the C0 range and DEL count as control; bytes from 0x80 up (UTF-8 sequences) are not, so
// non-ASCII text passes every escaper unchanged.
bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Returns a reference into the node without a copy; every caller has already seen that the node is
// a string, since get_ref on any other type throws.
const std::string& text_of(const Json& v) { return v.get_ref<const std::string&>(); }

// ---- Numbers ----

// Lays out shortest round-trip digits the way JSON writers conventionally do: positional
// with ".0" for magnitudes from 1e-5 up to 1e16, exponent form ("1e21", "1.5e-7")
// beyond, where positional digits would only pad the text with zeros.
std::string float_json_text(double value) {
    // Zero is handled first and keeps its sign, so -0.0 prints as "-0.0".
    if (!std::isfinite(value)) return "null";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific to_chars without a precision gives the shortest digits that read back to the same
    // double, such as 123.45 as "1.2345e+02"; the exponent's sign and leading zeros are absorbed
    // by atoi below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) fail("RenderParams JSON should serialize");
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // digits is the mantissa without its point: "1.2345e+02" gives digits "12345" and exponent 2.
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // value = 0.digits * 10^kk, the first digit non-zero.
    int length = static_cast<int>(digits.size());
    // kk is where the decimal point falls, counted from the start of digits; k is how many zeros
    // must follow the digits when the point lies past them. For 123.45: length 5, kk 3, k -2.
    int kk = exponent + 1;
    int k = kk - length;
    // Whole values: 100 gives digits "1", kk 3, k 2, so "1" + "00" + ".0" = "100.0". A kk above 16
    // goes to exponent form instead, so 1e21 prints as "1e21".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// JSON has no infinity or NaN: such a number is written as null.
Json finite_or_null(double value) {
    // Otherwise a double node; used for camera_view elements and, through widened, for the float
    // fields.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// The float is widened exactly, and the shortest text of that double may carry more digits than
// the float was written with: 0.1f prints as 0.10000000149011612.
Json widened(float value) { return finite_or_null(value); }

// An absent optional is null, the same as a non-finite value.
Json widened(const std::optional<float>& value) { return value ? widened(*value) : Json(nullptr); }

// ---- Keys ----

bool is_js_identifier(std::string_view key) {
    // Decides whether a curly-style key may stand bare: an ASCII letter, '_' or '$' first, then
    // those or digits. Any other key, including every non-ASCII one, is quoted by emit_curly_into.
    if (key.empty()) return false;
    auto start = [](char c) { return is_ascii_letter(c) || c == '_' || c == '$'; };
    if (!start(key.front())) return false;
    for (char c : key.substr(1))
        if (!start(c) && !is_ascii_digit(c)) return false;
    return true;
}

// A key R takes bare as an argument name. Anything else would be parsed as code
// ("a-b = 1" is a subtraction, "x = f(), y" injects a call), so it is written as a
// string, which R accepts as an argument name just as well.
bool is_r_name(std::string_view key) {
    // Words that R would read as keywords or constants if they stood bare; a key equal to any of
    // them is quoted.
    static constexpr std::array<std::string_view, 20> reserved{
        "if",    "else", "repeat", "while", "function",     "for",         "next",     "break",
        "TRUE",  "FALSE", "NULL",  "Inf",   "NaN",          "NA",          "NA_integer_", "NA_real_",
        "NA_character_", "NA_complex_", "in", "..."};
    if (key.empty()) return false;
    // A bare name starts with a letter or a dot, so "_x" and "2x" are quoted.
    if (!is_ascii_letter(key.front()) && key.front() != '.') return false;
    // ".1" is a number and "..1", "..." are reserved for function arguments.
    if (key.front() == '.' && key.size() > 1 && (is_ascii_digit(key[1]) || key[1] == '.')) return false;
    // Only ASCII letters, digits, '.' and '_' keep a key bare: "plot-id" is written as the string
    // "plot-id".
    for (char c : key)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_') return false;
    for (auto word : reserved)
        if (key == word) return false;
    return true;
}

// ---- Printers ----

// The printers walk the whole document, whose own levels (the document, the plot, the
// layer list, a layer entry) hold the values that were read within the nesting limit.
constexpr std::size_t kPrintNesting = kMaxNesting + 8;

// Writes a leaf in the target language's words for null and the booleans. Numbers go through
// number_text and strings through quoted, the same for every language; an array or object reaching
// here fails.
void emit_scalar(std::string& out, const Json& v, std::string_view null_word, std::string_view true_word,
                 std::string_view false_word) {
    switch (v.type()) {
        case Json::value_t::null: out += null_word; return;
        case Json::value_t::boolean: out += v.get<bool>() ? true_word : false_word; return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: out += number_text(v); return;
        case Json::value_t::string: out += render_script::quoted(text_of(v)); return;
        default: fail("RenderParams JSON should serialize");
    }
}

// A packed number list is printed as the array it stands for, element by element, without
// making a JSON node per number first.
template <class Element>
void emit_packed(std::string& out, const json::PackedList& list, std::string_view open, std::string_view close,
                 std::string_view separator, Element&& element) {
    // With no elements only open and close are written, so a caller that wants another empty form
    // (R's "list()") checks the size first.
    out += open;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += separator;
        element(list.element(i));
    }
    out += close;
}

void emit_curly_into(std::string& out, const Json& v, std::size_t depth, const CurlyStyle& style) {
    // Counts one level against kPrintNesting for as long as this call runs; each recursive call
    // below adds another.
    NestingGuard nesting(kPrintNesting);
    // Packed records are expanded into an ordinary array and printed by the general path, so they
    // look just like an array of objects.
    if (const auto records = json::packed_records(v)) return emit_curly_into(out, records->to_array(), depth, style);
    // A non-empty packed list is printed one element per line at depth + 1, closing at depth; its
    // elements are scalars and go straight to emit_scalar.
    if (const auto list = json::packed_list(v)) {
        if (list->size() == 0) {
            out += "[]";
            return;
        }
        const std::string inner = repeat(style.indent, depth + 1);
        emit_packed(out, *list, "[\n" + inner, "\n" + repeat(style.indent, depth) + "]", ",\n" + inner,
                    [&](const Json& e) { emit_scalar(out, e, style.null_word, style.true_word, style.false_word); });
        return;
    }
    if (v.is_array() || v.is_object()) {
        bool object = v.is_object();
        // An empty container stays on one line; otherwise each element gets its own line,
        // separated by ",\n".
        if (v.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        std::string inner = repeat(style.indent, depth + 1);
        out += object ? "{\n" : "[\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            if (object) {
                const std::string& key = it.key();
                // A style that sets quote_all_keys quotes every key; otherwise a key stands bare
                // only when it is a plain identifier.
                out += (style.quote_all_keys || !is_js_identifier(key)) ? render_script::quoted(key) : key;
                out += ": ";
            }
            emit_curly_into(out, *it, depth + 1, style);
        }
        out += '\n';
        out += repeat(style.indent, depth);
        out += object ? '}' : ']';
        return;
    }
    emit_scalar(out, v, style.null_word, style.true_word, style.false_word);
}

void emit_r_into(std::string& out, const Json& v, std::size_t depth) {
    NestingGuard nesting(kPrintNesting);
    // Packed records print as their array, as in emit_curly_into.
    if (const auto records = json::packed_records(v)) return emit_r_into(out, records->to_array(), depth);
    if (const auto list = json::packed_list(v)) {
        if (list->size() == 0) {
            out += "list()";
            return;
        }
        // A list of numbers is a vector unless a null stands in it.
        const bool flat = list->first_null() == list->size();
        const std::string inner = repeat("  ", depth + 1);
        // Each element recurses at depth + 1, where a number falls through to emit_scalar with R's
        // words.
        emit_packed(out, *list, (flat ? "c(\n" : "list(\n") + inner, "\n" + repeat("  ", depth) + ")", ",\n" + inner,
                    [&](const Json& e) { emit_r_into(out, e, depth + 1); });
        return;
    }
    if (v.is_array() || v.is_object()) {
        if (v.empty()) {
            out += "list()";
            return;
        }
        bool object = v.is_object();
        // An array becomes a c() vector only when every element is a non-null scalar; a single
        // null, nested array or object makes it a list(). An object is always a named list().
        bool flat = !object;
        if (flat)
            for (const auto& e : v)
                if (e.is_null() || json::is_sequence(e) || e.is_object()) flat = false;
        out += flat ? "c(\n" : "list(\n";
        std::string inner = repeat("  ", depth + 1);
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            if (object) {
                const std::string& key = it.key();
                // A key that is not a plain R name is written as a quoted string, which R accepts
                // before "=" in a call.
                out += is_r_name(key) ? key : render_script::quoted(key);
                out += " = ";
            }
            emit_r_into(out, *it, depth + 1);
        }
        out += '\n';
        out += repeat("  ", depth);
        out += ')';
        return;
    }
    emit_scalar(out, v, "NULL", "TRUE", "FALSE");
}

// No whitespace, every key quoted, and numbers in the same text as the pretty printers.
void compact_into(std::string& out, const Json& v) {
    NestingGuard nesting(kPrintNesting);
    if (const auto records = json::packed_records(v)) return compact_into(out, records->to_array());
    if (const auto list = json::packed_list(v)) {
        emit_packed(out, *list, "[", "]", ",", [&](const Json& e) { compact_into(out, e); });
        return;
    }
    if (v.is_array() || v.is_object()) {
        bool object = v.is_object();
        out += object ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (object) {
                out += render_script::quoted(it.key());
                out += ':';
            }
            compact_into(out, *it);
        }
        out += object ? '}' : ']';
        return;
    }
    emit_scalar(out, v, "null", "true", "false");
}

// Used for the JSON output, the Rust script and the bash here-document.
std::string pretty_json(const Json& v) { return emit_curly(v, 0, kJsonStyle); }

// ---- Values embedded in host syntax other than a literal of the target language ----

// JavaScript printed into an HTML <script> element: a "</script>" inside a string would
// end the element and let the rest of the text run as page script. Outside string
// literals the printers never write "<", so escaping every one is safe JavaScript.
std::string for_script_element(std::string_view js) {
    std::string out;
    out.reserve(js.size());
    for (char c : js) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

// A version placed at the end of a package URL, percent-encoded so that it stays one
// path segment of that URL.
std::string url_segment(std::string_view text) {
    // Letters, digits and "-._~" stay; each other byte becomes %XX in upper-case hex, so "1.0
    // beta" becomes "1.0%20beta" and a "/" becomes "%2F".
    std::string out;
    for (char c : text) {
        if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// A TOML basic string; TOML also refuses a raw DEL, which JSON strings allow.
std::string toml_string(std::string_view text) {
    // quoted already escapes quotes, backslashes and the C0 controls; only DEL is left to escape
    // here.
    std::string out;
    for (char c : render_script::quoted(text)) {
        if (c == '\x7f') out += "\\u007f";
        else out += c;
    }
    return out;
}

// A JSX attribute: plain text stays a string attribute; text that an attribute string
// cannot hold literally (JSX reads no backslash escapes, so a quote would end it, and it
// decodes character references) becomes a JavaScript string in braces.
std::string jsx_attribute(std::string_view text) {
    // "a & b" holds '&' and becomes {"a & b"}; "plot one" stays the attribute "plot one".
    for (char c : text)
        if (c == '"' || c == '\\' || c == '&' || is_control(c)) return "{" + render_script::quoted(text) + "}";
    return render_script::quoted(text);
}

// Characters that no shell treats specially inside a word.
bool is_shell_plain(std::string_view text) {
    // An empty string is not plain: it is written as '' so that it still forms a word.
    if (text.empty()) return false;
    for (char c : text) {
        if (is_ascii_letter(c) || is_ascii_digit(c)) continue;
        switch (c) {
            case '_': case '.': case '/': case ':': case '=': case '@': case '%': case '+': case ',': case '-':
                continue;
            default: return false;
        }
    }
    return true;
}

// One shell word that the shell takes literally: bare when plain, else single-quoted,
// and in $'...' form when it holds control characters, so that it never spans lines
// (it may stand in a comment).
std::string shell_word(std::string_view text) {
    // No control characters: inside single quotes every character is literal, and a quote is
    // written as close, escaped quote, reopen, so "it's" becomes 'it'\''s'.
    if (is_shell_plain(text)) return std::string(text);
    bool has_control = false;
    for (char c : text) has_control = has_control || is_control(c);
    std::string out;
    if (!has_control) {
        out += '\'';
        for (char c : text) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
        return out;
    }
    // ANSI-C quoting: backslash and quote are escaped and controls become \xNN, so "a", newline,
    // "b" becomes $'a\x0ab'.
    out += "$'";
    for (char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (is_control(c)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The plot id in double quotes, as the command line has always shown it, when nothing
// in it is special inside double quotes; otherwise a literal shell word.
std::string shell_double_quoted(std::string_view text) {
    // "p1" stays "\"p1\"", while "a$b" goes through shell_word and comes out as 'a$b'.
    for (char c : text)
        if (c == '"' || c == '\\' || c == '$' || c == '`' || c == '!' || is_control(c)) return shell_word(text);
    return "\"" + std::string(text) + "\"";
}

// Lowers ASCII letters only; used for the aspect-ratio mode flag.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- Documents ----

const Json& require_object(const Json& document) {
    // Every output reads keys from the document, so anything other than an object fails here
    // before any printing.
    if (!document.is_object()) fail("RenderParams serializes to an object");
    return document;
}

std::string version_of(const Json& document) {
    // A schema_version of any other type is ignored and the default is used.
    auto it = document.find("schema_version");
    if (it != document.end() && it->is_string()) return text_of(*it);
    return std::string(kDefaultSchemaVersion);
}

// Anything but the exact string "Vector", a missing format included, counts as raster.
bool is_vector(const Json& document) { return resolved_format(document) == "Vector"; }

Json layers_of(const Json& document) {
    // Returns a copy of plot_params.layers whatever its type; a missing plot_params or layers
    // gives an empty array.
    auto plot = document.find("plot_params");
    if (plot != document.end() && plot->is_object()) {
        auto layers = plot->find("layers");
        if (layers != plot->end()) return *layers;
    }
    return Json::array();
}

// Removes `key` the way an insertion-ordered map's swap-remove does: the last entry
// takes the removed entry's place.
void swap_remove(Json& object, std::string_view key) {
    // A missing key leaves the object as it was, which lets the search below count on finding it.
    if (!object.contains(key)) return;
    std::vector<std::pair<std::string, Json>> entries;
    // The entries are moved out and the object is rebuilt. Removing a from a, b, c moves c into
    // slot 0, giving c, b.
    for (auto it = object.begin(); it != object.end(); ++it) entries.emplace_back(it.key(), std::move(*it));
    std::size_t i = 0;
    while (entries[i].first != key) ++i;
    if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
    entries.pop_back();
    object = Json::object();
    for (auto& [k, v] : entries) object[k] = std::move(v);
}

// ---- The fourteen outputs ----

std::string expression_rust(const Json& document) {
    // The compact JSON of the flattened form goes into a Rust raw string, so none of its
    // characters needs escaping.
    return fmt::format("kelvo::render(serde_json::from_str::<kelvo::RenderParams>({}).unwrap())\n",
                       rust_raw_string(compact_json(ergonomic_render_params(document))));
}

std::string script_rust(const Json& document) {
    std::string out;
    out += "use kelvo::{render, RenderParams};\n";
    out += "\n";
    out += "// The plot's render parameters, as JSON.\n";
    // The same parameters as expression_rust, pretty-printed.
    out += fmt::format("let params_json = {};\n", rust_raw_string(pretty_json(ergonomic_render_params(document))));
    out += "let params: RenderParams =\n";
    out += "    serde_json::from_str(params_json).expect(\"valid RenderParams JSON\");\n";
    out += "\n";
    out += "// `render` is async: await it inside an async runtime.\n";
    out += "// It returns the RGBA pixel bytes followed by one trailing status byte.\n";
    out += "let pixels = render(params).await;\n";
    return out;
}

// The Python function is chosen by the resolved format; r_call and js_function choose theirs by
// the same test.
std::string python_function(const Json& document) { return is_vector(document) ? "render_to_svg" : "render_to_image"; }

std::string script_python(const Json& document) {
    std::string out;
    // An inline script metadata block (TOML in comments) that pins the bindings package to the
    // document's version; toml_string keeps an odd version from breaking the TOML.
    out += "# /// script\n";
    out += "# requires-python = \">=3.12\"\n";
    out += "# dependencies = [\n";
    out += fmt::format("#   {},\n", toml_string("kelvo[bindings]==" + version_of(document)));
    out += "# ]\n";
    out += "# ///\n";
    out += fmt::format("from kelvo import {}\n", python_function(document));
    out += "import asyncio\n";
    out += "\n";
    out += "async def main():\n";
    // Depth 1 puts the keyword arguments two indents deep, inside main.
    out += "    plot = await " + python_call(document, 1) + "\n";
    out += "    #plot.save(\"my_plot.png\")\n";
    out += "    return plot\n";
    out += "if __name__ == \"__main__\":\n";
    out += "    asyncio.run(main())\n";
    return out;
}

std::string script_r(const Json& document) {
    std::string out;
    out += "library(kelvor)\n";
    out += "\n";
    out += fmt::format("# Install with: devtools::install_github({}, subdir=\"bindings-r\", ref={})\n",
                       render_script::quoted(kRPackageRepository), render_script::quoted("v" + version_of(document)));
    out += "# The, run with: Rscript render.R\n";
    out += "plot <- " + r_call(document) + "\n";
    return out;
}

std::string js_function(const Json& document) {
    auto it = document.find("format");
    // The same test as resolved_format.
    bool vector = it != document.end() && it->is_string() && text_of(*it) == "Vector";
    return vector ? "renderToString" : "renderToArray";
}

std::string expression_js(const Json& document) {
    // with_resolved_format writes format as "Raster" or "Vector", so the call always carries an
    // explicit format.
    return js_function(document) + "(" + emit_curly(with_resolved_format(document), 0, kJavaScriptStyle) + ")\n";
}

std::string script_js(const Json& document) {
    std::string out;
    out += "import { renderToString, renderToArray } from \"@kelvo/core\";\n";
    out += "\n";
    out += "const renderParams = " + emit_curly(with_resolved_format(document), 0, kJavaScriptStyle) + ";\n";
    out += "\n";
    out += fmt::format("const plot = await {}(renderParams);\n", js_function(document));
    return out;
}

std::string script_react(const Json& document) {
    std::string out;
    out += "import React from \"react\";\n";
    out += "import { Kelvo } from \"@kelvo/react\";\n";
    out += "\n";
    out += "export function KelvoPlot() {\n";
    out += "  return (\n";
    // Depth 2 places the element inside the return's parentheses.
    out += jsx_element(document, 2) + "\n";
    out += "  );\n";
    out += "}\n";
    return out;
}

std::string html_head() {
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "  <head>\n"
           "    <meta charset=\"utf-8\" />\n"
           "    <title>Kelvo plot</title>\n"
           "  </head>\n";
}

std::string script_html(const Json& document) {
    // The version is percent-encoded before it ends the module URL.
    std::string version = url_segment(version_of(document));
    std::string out = html_head();
    out += "  <body>\n";
    out += "    <div id=\"kelvo-plot\"></div>\n";
    out += "    <script type=\"module\">\n";
    out += fmt::format("      import {{ renderToElement }} from {};\n",
                       render_script::quoted(std::string(kCoreModuleUrl) + version));
    out += "\n";
    // Printed at depth 3 and escaped so that no "<" ends the script element early.
    out += "      const renderParams = " +
           for_script_element(emit_curly(with_resolved_format(document), 3, kJavaScriptStyle)) + ";\n";
    out += "\n";
    out += "      await renderToElement(renderParams, { el: \"kelvo-plot\", asChild: true });\n";
    out += "    </script>\n";
    out += "  </body>\n";
    out += "</html>\n";
    return out;
}

std::string script_html_react(const Json& document) {
    std::string version = url_segment(version_of(document));
    std::string out = html_head();
    out += "  <body>\n";
    out += "    <div id=\"root\"></div>\n";
    out += "    <script type=\"module\">\n";
    // Modules load through importWithMap with the map object passed in, so the page has no
    // import-map element; only the component package follows the document's version.
    out += fmt::format("      import {{ importWithMap }} from {};\n", render_script::quoted(kImportMapLoaderUrl));
    out += "\n";
    out += "      const importMap = {\n";
    out += "        imports: {\n";
    out += fmt::format("          \"react/jsx-runtime\": {},\n", render_script::quoted(kReactJsxRuntimeUrl));
    out += fmt::format("          \"react\": {},\n", render_script::quoted(kReactUrl));
    out += fmt::format("          \"react-dom\": {},\n", render_script::quoted(kReactDomUrl));
    out += fmt::format("          \"react-dom/client\": {},\n", render_script::quoted(kReactDomClientUrl));
    out += fmt::format("          \"@kelvo/react\": {}\n", render_script::quoted(std::string(kReactModuleUrl) + version));
    out += "        }\n";
    out += "      };\n";
    out += "\n";
    out += "      async function main() {\n";
    out += "        const React = await importWithMap(\"react\", importMap);\n";
    out += "        const { createRoot } = await importWithMap(\"react-dom/client\", importMap);\n";
    out += "        const { Kelvo } = await importWithMap(\"@kelvo/react\", importMap);\n";
    out += "        const e = React.createElement;\n";
    out += "\n";
    out += "        function MyPlot(props) {\n";
    // The renamed and filtered props from jsx_props_value, escaped for the script element and
    // passed to createElement as the component's props.
    out += "          const renderParamsProps = " +
           for_script_element(emit_curly(jsx_props_value(document), 5, kJavaScriptStyle)) + ";\n";
    out += "          return e(Kelvo, renderParamsProps, null);\n";
    out += "        }\n";
    out += "\n";
    out += "        createRoot(document.getElementById(\"root\")).render(e(MyPlot));\n";
    out += "      }\n";
    out += "\n";
    out += "      main();\n";
    out += "    </script>\n";
    out += "  </body>\n";
    out += "</html>\n";
    return out;
}

std::string script_bash(const Json& document) {
    std::string version = version_of(document);
    std::vector<std::string> flags;
    // Each flag is one "name value" string; values are already shell words or numbers, which need
    // no quoting.
    auto flag = [&](std::string_view name, std::string value) { flags.push_back(fmt::format("{} {}", name, value)); };
    auto find = [&](std::string_view key) -> const Json* {
        auto it = document.find(key);
        return it == document.end() ? nullptr : &*it;
    };
    // Width and height are always passed: a non-negative integer as it is, and anything else
    // (missing, negative, fractional) as 100.
    auto dimension = [&](std::string_view key) {
        const Json* v = find(key);
        bool non_negative_integer = v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
        return non_negative_integer ? number_text(*v) : std::string("100");
    };

    // The extension follows the resolved format, so a missing format gives plot.png.
    flag("--output", is_vector(document) ? "plot.svg" : "plot.png");
    if (const Json* v = find("schema_version"); v && v->is_string()) flag("--schema-version", shell_word(text_of(*v)));
    if (const Json* v = find("format"); v && v->is_string()) flag("--graphics-format", shell_word(text_of(*v)));
    flag("--width", dimension("width"));
    flag("--height", dimension("height"));
    if (const Json* v = find("device_pixel_ratio"); v && v->is_number()) flag("--device-pixel-ratio", number_text(*v));
    if (const Json* v = find("aspect_ratio_mode"); v && v->is_string())
        flag("--aspect-ratio-mode", shell_word(ascii_lower(text_of(*v))));
    if (const Json* v = find("view_mode"); v && v->is_string()) flag("--view-mode", shell_word(text_of(*v)));
    // Elements are joined as compact JSON with commas: doubles 1.0 and 0.5 give 1.0,0.5, which is
    // then double-quoted.
    if (const Json* v = find("camera_view"); v && v->is_array()) {
        std::string joined;
        for (const auto& e : *v) {
            if (!joined.empty()) joined += ',';
            joined += compact_json(e);
        }
        flag("--camera-view", shell_double_quoted(joined));
    }
    if (const Json* v = find("plot_id"); v && v->is_string()) flag("--plot-id", shell_double_quoted(text_of(*v)));
    // Margins are optional: a flag is written only for a number.
    for (auto [key, name] : {std::pair{"margin_left", "--margin-left"}, std::pair{"margin_right", "--margin-right"},
                             std::pair{"margin_top", "--margin-top"}, std::pair{"margin_bottom", "--margin-bottom"}}) {
        if (const Json* v = find(key); v && v->is_number()) flag(name, number_text(*v));
    }

    // The here-document is quoted, so nothing in it is expanded; and a pretty-printed
    // object never has a line reading just JSON, so it cannot end early.
    Json body = Json::object();
    // Only the plot body goes through standard input; everything else went into flags above, and a
    // null stores is left out.
    for (std::string_view key : {"plot_type", "plot_params"})
        if (const Json* v = find(key)) body[std::string(key)] = *v;
    if (const Json* v = find("stores"); v && !v->is_null()) body["stores"] = *v;

    std::string out;
    out += "#!/usr/bin/env bash\n";
    out += "set -euo pipefail\n";
    out += "\n";
    out += fmt::format("# Install with: cargo install {}\n", shell_word("kelvo_cli@" + version));
    out += "# Then, run with: bash render.sh\n";
    out += "\n";
    out += "kelvo_cli \\\n";
    for (const auto& f : flags) out += "  " + f + " \\\n";
    out += "  <<'JSON'\n";
    out += pretty_json(body) + "\n";
    out += "JSON\n";
    return out;
}

}  // namespace

// ---- Public pieces ----

std::string_view code_format_name(CodeFormat format) { return kCodeFormatNames.at(static_cast<std::size_t>(format)); }

// Accepts the enum as a name string or as a one-key object whose key is the name; a null pointer
// means the argument was not given. ValueError covers a missing argument or a wrong key count,
// TypeError any other type, and Exception an unknown name.
CodeFormat read_code_format(const Json* value) {
    if (value == nullptr)
        throw CodeFormatError(CodeFormatErrorKind::ValueError, "Missing required 'code_format' keyword argument");
    if (value->is_object()) {
        std::vector<std::string> keys;
        for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
        return read_code_format_keys(keys);
    }
    if (!value->is_string())
        throw CodeFormatError(CodeFormatErrorKind::TypeError, "expected either a str or dict for enum");
    const std::string& name = text_of(*value);
    // The lookup is by position in kCodeFormatNames, so that table and the enum must list the
    // formats in the same order.
    for (std::size_t i = 0; i < kCodeFormatNames.size(); ++i)
        if (kCodeFormatNames[i] == name) return static_cast<CodeFormat>(i);
    throw CodeFormatError(CodeFormatErrorKind::Exception,
                          fmt::format("unknown variant `{}`, expected one of {}", name, json::list_names(kCodeFormatNames)));
}

CodeFormat read_code_format_keys(std::span<const std::string> keys) {
    if (keys.size() != 1)
        throw CodeFormatError(CodeFormatErrorKind::ValueError, "expected tagged enum dict to have exactly 1 key");
    // The single key is wrapped as a JSON string and read again, so it goes through the same name
    // lookup and error as a string value.
    Json name = keys.front();
    return read_code_format(&name);
}

// Every field is written, null where absent, so each output carries the full parameter set rather
// than only what was set.
Json write_render_params(const params::RenderParams& p) {
    Json camera = nullptr;
    if (p.camera_view) {
        camera = Json::array();
        // As read, in double: shortest round-trip text gives each element back exactly.
        for (const double x : *p.camera_view) camera.push_back(finite_or_null(x));
    }
    Json layers = Json::array();
    for (const auto& layer : p.layers) {
        Json entry = Json::object();
        // Each layer keeps only its type and parameters, nested under plot_params.layers, with
        // plot_type fixed to "LayeredPlot".
        entry["layer_type"] = layer.layer_type;
        entry["layer_params"] = layer.layer_params;
        layers.push_back(std::move(entry));
    }
    auto backend = [](const std::optional<params::RenderBackend>& b) -> Json {
        if (!b) return nullptr;
        // Enum values become their names by their index in the name tables; an absent backend is
        // null.
        return std::string(params::kRenderBackendNames.at(static_cast<std::size_t>(*b)));
    };

    Json d = Json::object();
    d["schema_version"] = p.schema_version ? Json(*p.schema_version) : Json(nullptr);
    d["width"] = p.width;
    d["height"] = p.height;
    d["format"] = std::string(params::kGraphicsFormatNames.at(static_cast<std::size_t>(p.format)));
    d["device_pixel_ratio"] = widened(p.device_pixel_ratio);
    d["camera_view"] = std::move(camera);
    d["aspect_ratio_mode"] =
        std::string(render_traits::kAspectRatioModeNames.at(static_cast<std::size_t>(p.aspect_ratio_mode)));
    d["aspect_ratio_alignment_mode"] =
        std::string(render_traits::kAlignmentNames.at(static_cast<std::size_t>(p.aspect_ratio_alignment_mode)));
    d["view_mode"] = std::string(params::kViewModeNames.at(static_cast<std::size_t>(p.view_mode)));
    d["plot_type"] = "LayeredPlot";
    d["plot_params"] = Json::object();
    d["plot_params"]["layers"] = std::move(layers);
    d["plot_id"] = p.plot_id;
    d["stores"] = params::write_stores(p.stores);
    d["wait_for_store_gets"] = p.wait_for_store_gets;
    d["timeout"] = p.timeout ? Json(*p.timeout) : Json(nullptr);
    d["cache_enabled"] = p.cache_enabled;
    d["svg_compression_enabled"] = p.svg_compression_enabled;
    d["svg_include_document"] = p.svg_include_document;
    d["margin_left"] = widened(p.margin_left);
    d["margin_right"] = widened(p.margin_right);
    d["margin_top"] = widened(p.margin_top);
    d["margin_bottom"] = widened(p.margin_bottom);
    d["pickable"] = p.pickable;
    d["render_backend"] = backend(p.render_backend);
    d["compute_backend"] = backend(p.compute_backend);
    return d;
}

// The script is printed from the JSON document, so it holds exactly what write_render_params
// writes.
std::string render_to_script(const params::RenderParams& params, CodeFormat format) {
    return render_to_script_aux(write_render_params(params), format);
}

std::string render_to_script_aux(Json document, CodeFormat format) {
    require_object(document);
    // A null version becomes the default, so versions in installs and URLs match the printed
    // parameters; a missing key stays missing, and version_of then supplies the default where a
    // version is printed.
    if (auto it = document.find("schema_version"); it != document.end() && it->is_null())
        *it = std::string(kDefaultSchemaVersion);
    switch (format) {
        case CodeFormat::ExpressionRust: return expression_rust(document);
        case CodeFormat::ScriptRust: return script_rust(document);
        case CodeFormat::ExpressionPython: return python_call(document, 0) + "\n";
        case CodeFormat::ScriptPython: return script_python(document);
        case CodeFormat::ExpressionR: return r_call(document) + "\n";
        case CodeFormat::ScriptR: return script_r(document);
        case CodeFormat::ExpressionJs: return expression_js(document);
        case CodeFormat::ScriptJs: return script_js(document);
        case CodeFormat::ExpressionJsx: return jsx_element(document, 0) + "\n";
        case CodeFormat::ScriptReact: return script_react(document);
        case CodeFormat::ScriptHtml: return script_html(document);
        case CodeFormat::ScriptHtmlReact: return script_html_react(document);
        case CodeFormat::Json: return pretty_json(with_resolved_format(document));
        case CodeFormat::ScriptBash: return script_bash(document);
    }
    // Reached only for a value outside the listed enumerators, which is reported with its number.
    fail("unknown code format {}", static_cast<std::uint32_t>(format));
}

std::string resolved_format(const Json& document) {
    auto it = document.find("format");
    return it != document.end() && it->is_string() && text_of(*it) == "Vector" ? "Vector" : "Raster";
}

Json with_resolved_format(const Json& document) {
    // A copy of the document whose format is "Raster" whenever it is missing or anything but
    // "Vector".
    Json out = require_object(document);
    out["format"] = resolved_format(document);
    return out;
}

// The flat form used by the Rust outputs: plot_type and plot_params are swap-removed, each removal
// moving the last key into its slot, and layers is then added from the copy taken first.
Json ergonomic_render_params(const Json& document) {
    Json out = with_resolved_format(document);
    Json layers = layers_of(out);
    swap_remove(out, "plot_type");
    swap_remove(out, "plot_params");
    out["layers"] = std::move(layers);
    return out;
}

Json jsx_props_value(const Json& document) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kProps{{
        {"schema_version", "schemaVersion"},
        {"width", "width"},
        {"height", "height"},
        {"format", "format"},
        {"camera_view", "cameraMatrix"},
        {"aspect_ratio_mode", "aspectRatioMode"},
        {"aspect_ratio_alignment_mode", "aspectRatioAlignmentMode"},
        {"view_mode", "viewMode"},
        {"plot_type", "plotType"},
        {"plot_params", "plotParams"},
        {"plot_id", "plotId"},
        {"stores", "stores"},
        {"margin_left", "marginLeft"},
        {"margin_right", "marginRight"},
        {"margin_top", "marginTop"},
        {"margin_bottom", "marginBottom"},
    }};
    // Keys missing from kProps (such as timeout, cache_enabled or pickable) and null values are
    // dropped; the rest are renamed to their props while the document is walked, and format is
    // replaced by its resolved value.
    require_object(document);
    Json props = Json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it->is_null()) continue;
        for (auto [key, prop] : kProps) {
            if (it.key() != key) continue;
            props[std::string(prop)] = key == "format" ? Json(resolved_format(document)) : *it;
            break;
        }
    }
    return props;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                else out += c;
        }
    }
    out += '"';
    return out;
}

std::string number_text(const Json& number) {
    switch (number.type()) {
        case Json::value_t::number_integer: return fmt::format("{}", number.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("{}", number.get<std::uint64_t>());
        // Floats take float_json_text's layout, so 2.0 prints as "2.0" and not "2".
        case Json::value_t::number_float: return float_json_text(number.get<double>());
        default: fail("RenderParams JSON should serialize");
    }
}

std::string emit_curly(const Json& value, std::size_t depth, const CurlyStyle& style) {
    std::string out;
    emit_curly_into(out, value, depth, style);
    return out;
}

std::string emit_r(const Json& value, std::size_t depth) {
    std::string out;
    emit_r_into(out, value, depth);
    return out;
}

std::string compact_json(const Json& value) {
    std::string out;
    compact_into(out, value);
    return out;
}

std::string rust_raw_string(std::string_view text) {
    // longest is the longest run of '#' in the text; one hash more cannot follow any quote inside
    // it, so only the last quote closes the string. Text holding "## gives r###"..."###, and empty
    // text gives r#""#.
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '#' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::string hashes(longest + 1, '#');
    return "r" + hashes + "\"" + std::string(text) + "\"" + hashes;
}

std::string python_call(const Json& document, std::size_t depth) {
    require_object(document);
    // Keyword arguments sit at depth + 1 four-space indents, each followed by a comma, with the
    // closing parenthesis at depth.
    std::string indent = repeat("    ", depth + 1);
    std::string out = python_function(document) + "(\n";
    for (auto it = document.begin(); it != document.end(); ++it) {
        // format is left out because the chosen function already fixes it; every other key is
        // passed under its own name, nulls included.
        if (it.key() == "format") continue;
        out += indent + it.key() + "=" + emit_curly(*it, depth + 1, kPythonStyle) + ",\n";
    }
    out += repeat("    ", depth) + ")";
    return out;
}

std::string r_call(const Json& document) {
    require_object(document);
    std::vector<std::string> lines;
    // layers comes first, taken from plot_params, then every key but the plot structure and
    // format, each printed at depth 1.
    lines.push_back("  layers = " + emit_r(layers_of(document), 1));
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& key = it.key();
        if (key == "plot_params" || key == "plot_type" || key == "format") continue;
        lines.push_back("  " + (is_r_name(key) ? key : render_script::quoted(key)) + " = " + emit_r(*it, 1));
    }
    std::string out = std::string(is_vector(document) ? "render_to_svg" : "render_to_raster") + "(\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ",\n";
        out += lines[i];
    }
    out += "\n)";
    return out;
}

std::string jsx_element(const Json& document, std::size_t depth) {
    Json props = jsx_props_value(document);
    // jsx_props_value always builds an object; this guards the loop below.
    if (!props.is_object()) fail("jsx_props_value returns an object");
    std::string indent = repeat("  ", depth);
    std::string inner = repeat("  ", depth + 1);
    std::string out = indent + "<Kelvo\n";
    for (auto it = props.begin(); it != props.end(); ++it) {
        out += inner + it.key() + "=";
        // A string prop becomes an attribute through jsx_attribute; any other value becomes a
        // JavaScript expression in braces, printed one level deeper.
        if (it->is_string()) out += jsx_attribute(text_of(*it));
        else out += "{" + emit_curly(*it, depth + 1, kJavaScriptStyle) + "}";
        out += "\n";
    }
    out += indent + "/>";
    return out;
}

}  // namespace kelvo::render_script
