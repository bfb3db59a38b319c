#!/usr/bin/env python3
"""Writes rs_pow5_table.h: 5^q for q from -342 to 308 as 128-bit numbers
whose top bit is set, for the real conversion's fast path (numbers.cpp).

    python3 record_stream/src/pow5_table.py > record_stream/src/rs_pow5_table.h

For q >= 0 the value is 5^q shifted up or down to 128 bits, truncated.  For
q < 0 it is 2^b / 5^-q, rounded up, for a b that gives 128 bits (for q from
-27 on) or more, then truncated to 128 bits.
"""

SMALLEST, LARGEST = -342, 308


def power(q):
    if q >= 0:
        p = 5 ** q
        while p < 1 << 127:
            p *= 2
        while p >= 1 << 128:
            p //= 2
        return p
    p = 5 ** -q
    z = p.bit_length()
    if q >= -27:
        c = 2 ** (z + 127) // p + 1
    else:
        c = 2 ** (2 * z + 128) // p + 1
        while c >= 1 << 128:
            c //= 2
    return c


def main():
    print("// rs_pow5_table.h -- 5^q for q from %d to %d as 128-bit numbers with the" % (SMALLEST, LARGEST))
    print("// top bit set, high word first: the real conversion's table (numbers.cpp).")
    print("// Written by pow5_table.py beside this file; not edited by hand.  Not")
    print("// installed.")
    print("#ifndef RS_POW5_TABLE_H")
    print("#define RS_POW5_TABLE_H")
    print()
    print("#include <cstdint>")
    print()
    print("namespace rs_detail {")
    print()
    print("constexpr int kSmallestPow5 = %d;" % SMALLEST)
    print("constexpr int kLargestPow5 = %d;" % LARGEST)
    print()
    print("constexpr uint64_t kPow5[] = {")
    for q in range(SMALLEST, LARGEST + 1):
        c = power(q)
        assert 1 << 127 <= c < 1 << 128, q
        print("    UINT64_C(0x%016x), UINT64_C(0x%016x), // 5^%d" % (c >> 64, c & (2 ** 64 - 1), q))
    print("};")
    print()
    print("} // namespace rs_detail")
    print()
    print("#endif // RS_POW5_TABLE_H")


if __name__ == "__main__":
    main()
