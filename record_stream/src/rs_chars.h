// rs_chars.h -- the library's one definition of white space.  Not installed.
#ifndef RS_CHARS_H
#define RS_CHARS_H

// HT, LF, VT, FF, CR and space.  A byte from 0x80 up, taken as a signed
// character, is negative and never white space.
inline bool rs_is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

#endif // RS_CHARS_H
