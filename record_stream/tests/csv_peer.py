#!/usr/bin/env python3
"""Seeded random CSV files written by Python's csv.writer, with the records
csv.reader (strict=True) reads back from each: the peer that the RFC 4180
dialect's differential test (test_rfc4180.cpp) compares the library with.

    csv_peer.py SEED COUNT DIR

writes DIR/case_K.csv and DIR/case_K.rows for K = 0 .. COUNT-1.  A .rows
file starts with "D <field delimiter> <text delimiter>" (character codes),
then holds each record as "R <fields>" followed by one "F <hex bytes>" line
per field.
"""

import csv
import io
import random
import sys
from pathlib import Path

DELIMITERS = [",", ";", "\t", "|", " "]
QUOTES = ['"', "'"]
PIECES = ["a", "7", "-12", "3.5", " ", "  ", "\u00e9", "\u20ac", "x y", "\n", "\r\n", "\r"]


def random_field(r, delimiter, quote, lone_cr):
    if r.random() < 0.15:
        return ""
    pieces = PIECES + [delimiter, quote, quote + quote]
    text = "".join(r.choice(pieces) for _ in range(r.randint(1, 6)))
    if not lone_cr:
        text = text.replace("\r\n", "\n").replace("\r", "")
    return text


def make_case(r):
    delimiter = r.choice(DELIMITERS)
    quote = r.choice(QUOTES)
    terminator = r.choice(["\r\n", "\n"])
    quoting = r.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL])
    # csv.writer quotes a field holding a lone CR only when CR is in the line
    # terminator (or every field is quoted); csv.reader refuses it unquoted.
    lone_cr = quoting == csv.QUOTE_ALL or terminator == "\r\n"
    out = io.StringIO(newline="")
    writer = csv.writer(out, delimiter=delimiter, quotechar=quote, quoting=quoting,
                        lineterminator=terminator, strict=True)
    for _ in range(r.randint(0, 30)):
        if r.random() < 0.05:
            writer.writerow([])
        else:
            writer.writerow(random_field(r, delimiter, quote, lone_cr)
                            for _ in range(r.randint(1, 8)))
    text = out.getvalue()
    if r.random() < 0.2 and text.endswith(terminator):
        text = text[: -len(terminator)]  # a last record without its line end
    data = text.encode("utf-8")
    if r.random() < 0.2:
        data = b"\xef\xbb\xbf" + data
    rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline=""),
                           delimiter=delimiter, quotechar=quote, strict=True))
    return delimiter, quote, data, rows


def main():
    seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
    folder.mkdir(parents=True, exist_ok=True)
    r = random.Random(seed)
    for k in range(count):
        delimiter, quote, data, rows = make_case(r)
        (folder / f"case_{k}.csv").write_bytes(data)
        lines = [f"D {ord(delimiter)} {ord(quote)}"]
        for row in rows:
            lines.append(f"R {len(row)}")
            lines.extend(f"F {field.encode('utf-8').hex()}" for field in row)
        (folder / f"case_{k}.rows").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
