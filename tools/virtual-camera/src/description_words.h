// The words of a device description (entries, key=value words, quoted values, lists), shared by the parsers of
// the virtual cameras' descriptions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcam_pattern.h"

namespace vcam {

struct Word {
    std::string key;                   // lower-cased
    std::optional<std::string> value;  // empty optional: a bare flag
};

// One device's text and the line it starts on.
struct Entry {
    int line;
    std::string text;
};

std::string Lower(std::string_view s);

// Splits the text into entries at newlines and at ';' outside quotes; '#' at a word's start comments to the end
// of the line.
std::vector<Entry> SplitEntries(std::string_view text);

// Breaks one entry into words; a value may be "quoted" with \" \\ \n \t \xHH escapes. False with `error` set on
// a malformed entry.
bool SplitWords(const std::string& s, std::vector<Word>& words, std::string& error);

// A whole decimal number, nothing else.
bool ParseInt(std::string_view s, long& out);

// RRGGBB with an optional # or 0x prefix.
bool ParseColour(std::string_view s, Rgb& out);

// The comma-separated parts of a list (empty parts kept).
std::vector<std::string_view> SplitList(std::string_view s);

}  // namespace vcam
