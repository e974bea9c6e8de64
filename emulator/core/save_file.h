// Save-file text to a TinyXML document: the one way in for every loader (the GUI's load and the
// fuzz target), so that the checks before the parser apply to all of them.
#pragma once

#include <string>

class TiXmlDocument;

// Parses `text` as UTF-8 when it is well-formed UTF-8 and its declaration names no other
// encoding; otherwise as Latin-1, converted to UTF-8 first (a cut multi-byte sequence would make
// the parser read past its buffer). A zero byte is refused: the parser would stop there and drop
// the rest unseen. False with `reason` set when the text is refused or does not parse.
bool parse_save_text(const std::string& text, TiXmlDocument& document, std::string& reason);
