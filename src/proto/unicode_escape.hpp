// Which code points debug text writes as \u{...}: those that are not printable (controls, format
// characters, surrogates, private use, unassigned, separators other than the ASCII space) and those
// that extend a grapheme (combining marks). The table is generated from the Unicode data files by
// scripts/gen_unicode_escape_table.py.
#pragma once

namespace tevo::proto {

bool escaped_in_debug_text(char32_t c) noexcept;

}  // namespace tevo::proto
