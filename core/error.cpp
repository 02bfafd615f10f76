#include "core/error.hpp"

#include "core/number_text.hpp"

namespace kelvo {

namespace {
// Keys that read as names go after a dot; any other key (a store name with a space, say)
// is quoted in brackets so that the path still reads back unambiguously.
bool plain_name(std::string_view key) {
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

void KeyPath::within_key(std::string_view key) {
    if (plain_name(key)) prepend(std::string(key));
    else prepend(fmt::format("[{}]", quoted(key)));
}

void KeyPath::within_index(std::size_t index) { prepend(fmt::format("[{}]", index)); }

void KeyPath::prepend(std::string segment) {
    // A key after the segment is joined with a dot; a bracket follows directly.
    if (!text_.empty() && text_.front() != '[') segment += '.';
    text_ = std::move(segment) + text_;
}

}  // namespace kelvo
