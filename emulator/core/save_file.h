// Save-file text to a TinyXML document: the one way in for every loader (the GUI's load and the
// fuzz target), so that the checks before the parser apply to all of them.
#pragma once

#include <string>

class TiXmlDocument;

// Parses `text` after refusing what would make the parser read beyond it: a zero byte (the
// parser would stop there and drop the rest unseen) and bytes that are not well-formed UTF-8
// (the parser skips over a multi-byte sequence by its lead byte, past the end of a cut one).
// False with `reason` set when the text is refused or does not parse.
bool parse_save_text(const std::string& text, TiXmlDocument& document, std::string& reason);
