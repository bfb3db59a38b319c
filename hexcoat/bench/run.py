#!/usr/bin/env python3
"""hexcoat against cp and the other quoted-printable converters: time and memory.

Generates a mail-like text (prose wrapped at 60-76 columns, quoted replies,
some long unwrapped lines, Latin-1 words, '=' in formulas and boundaries, lines
that keep a trailing space, lines that start with '.') and its quoted-printable
form made by hexcoat, then alternates the commands (a warm-up round, then --runs
timed rounds) and prints the median times and their ratios.

First the conversion's own cost, everything into /dev/null:

  cat                  reading the text (and its encoding) and writing it to
                       /dev/null, the limit
  hexcoat -e / hexcoat encoding the text, decoding its encoding, into /dev/null
                       (named as the output, which hexcoat writes directly),
                       with each conversion loop the processor has
                       (--simd=portable, --simd=avx2, --simd=avx512), and
                       with --baseline BINARY, another hexcoat (an older
                       build, say) beside it

Then into files:

  cp                   the limit: copying the text
  dd conv=fsync        copying with read(2) and write(2) in pieces of 256 KiB and
                       syncing the copy, as hexcoat reads, writes and syncs a named
                       output before renaming it into place
  hexcoat -e           encoding the text into a named output
  hexcoat              decoding the quoted-printable form into a named output
  python quopri        quopri.encode / quopri.decode on files
  perl MIME::QP        encode_qp / decode_qp on the whole file
  qprint -e / -d       when it is installed

Every command writes a named output in the scratch directory, and runs twice in
a row: into a new file (the old output removed before the run, outside the
timing), then overwriting the file it has just written.  Truncating a large file
whose pages are still being written back costs time of its own, which differs a
lot from one run to the next; the first figure shows the conversion, the second
what repeating a command into the same output costs.

It then checks the outputs: hexcoat's decoding of its encoding is the text; each
peer's decoding of hexcoat's encoding is the text; hexcoat's decoding of each
peer's encoding is the text.  The peers' encodings differ from hexcoat's by
design (they break lines at other columns, write white space before a line end
as =20 or =09, and leave a '.' at the start of a line alone; qprint also ends
its lines with CR LF, which hexcoat's decoding reads as LF), so those are
compared by decoding, not byte for byte.

Last, the peak RSS of hexcoat (through /usr/bin/time, when installed) encoding
and decoding the text, replacing a copy of it in place, and encoding and
decoding a text --big-mb large (ten times the text by default).

    hexcoat/bench/run.py [--hexcoat PATH] [--baseline PATH] [--size-mb N] [--big-mb N]
                         [--runs N] [--dir DIR] [--cpu N]

Generated files live in a temporary directory that is removed at the end.  The
program is built with `cmake --build --preset default --target hexcoat` when
--hexcoat is not given.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

WORDS = (
    "the of and to in is that it for was on are as with his they be at one have this from or "
    "had by word but what some we can out other were all there when up use your how said an "
    "each she which do their time if will way about many then them write would like so these "
    "her long make thing see him two has look more day could go come did number sound no most "
    "people my over know water than call first who may down side been now find any new work "
    "part take get place made live where after back little only round man year came show every "
    "good me give our under name very through just form sentence great think say help low line "
    "differ turn cause much mean before move right boy old too same tell does set three want air "
    "well also play small end put home read hand port large spell add even land here must big "
    "high such follow act why ask men change went light kind off need house picture try us again "
    "animal point mother world near build self earth father meeting invoice attached regards "
    "thanks please schedule tomorrow Monday Friday project report").split()
LATIN1 = ("café naïve Grüße Müller señor façade déjà vu Ærø ½ £20 ©2024 Zürich Besançon "
          "Ångström crème brûlée über François niño São Paulo Köln Malmö résumé coöperate "
          "Øresund ¿qué? ¡sí!").split()
EQUALS = ["x = 3", "a==b", "--=_Part_0123", "=====", "total=42", "k=v;", "2+2=4",
          "=?iso-8859-1?Q?"]
PUNCTUATION = [".", ",", ";", ":", "!", "?"]
SIGNATURE = b"-- \nA. Sender\nsender@example.org\n"


def paragraph(rng):
    """One paragraph of mail text, as bytes ending with a line feed."""
    words = []
    for _ in range(rng.randint(20, 160)):
        r = rng.random()
        if r < 0.03:
            words.append(rng.choice(LATIN1).encode("latin-1"))
        elif r < 0.04:
            words.append(rng.choice(EQUALS).encode())
        else:
            word = rng.choice(WORDS)
            if rng.random() < 0.06:
                word += rng.choice(PUNCTUATION)
            words.append(word.encode())
    kind = rng.random()
    prefix = b"> " if kind < 0.15 else b"\t" if kind < 0.17 else b""
    if kind > 0.94:
        return prefix + b" ".join(words) + b"\n"  # a long unwrapped line
    lines, line = [], prefix
    width = rng.randint(60, 76)
    for word in words:
        if len(line) + len(word) + 1 > width and len(line) > len(prefix):
            lines.append(line + (b" " if rng.random() < 0.03 else b""))
            line = prefix
        line += (b" " if len(line) > len(prefix) else b"") + word
    lines.append(line)
    if rng.random() < 0.05:
        lines.append(b"...and so on.")
    if rng.random() < 0.03:
        lines.append(b".")
    return b"\n".join(lines) + b"\n"


def generate(path, size, seed=1):
    """Writes about size bytes of mail text: paragraphs drawn from a pool of
    4 MiB of generated ones, separated by empty lines, now and then signed."""
    rng = random.Random(seed)
    pool, pooled = [], 0
    while pooled < 4 << 20:
        pool.append(paragraph(rng))
        pooled += len(pool[-1])
    with open(path, "wb") as out:
        written, chunk = 0, []
        while written < size:
            p = rng.choice(pool)
            if rng.random() < 0.05:
                p += b"\n" + SIGNATURE
            chunk.append(p + b"\n")
            written += len(p) + 1
            if len(chunk) >= 4096:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def same_file(a, b):
    """Returns None when the files are identical, else where they first differ."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                n = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]),
                         min(len(x), len(y)))
                return f"differ at byte {offset + n} (sizes {os.path.getsize(a)} " \
                       f"and {os.path.getsize(b)})"
            if not x:
                return None
            offset += len(x)


def run_timed(argv):
    """Runs argv, output to the files it names.  Returns (wall s, user+sys s)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv} exited with status {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss_kib(argv):
    """Peak RSS of argv through /usr/bin/time, or None when it is not installed.
    (A child started from this interpreter would count the interpreter's own
    memory up to its exec; /usr/bin/time is small.)"""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hexcoat", type=Path, help="the program (default: build it)")
    parser.add_argument("--size-mb", type=float, default=100, help="text size, MB (10^6; default: %(default)s)")
    parser.add_argument("--big-mb", type=float, default=None,
                        help="size for the second RSS figure (default: 10 x --size-mb)")
    parser.add_argument("--runs", type=int, default=5, help="timed rounds after the warm-up (default: %(default)s)")
    parser.add_argument("--dir", type=Path, default=None, help="where the scratch directory goes")
    parser.add_argument("--baseline", type=Path, default=None,
                        help="another hexcoat to time into /dev/null beside this one")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin every command to this processor (taskset)")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # children inherit it

    hexcoat = args.hexcoat
    if hexcoat is None:
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "default", "--target", "hexcoat"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        hexcoat = ROOT / "build" / "default" / "hexcoat" / "hexcoat"
    hexcoat = str(hexcoat.resolve())
    qprint = shutil.which("qprint")
    perl_ok = subprocess.run(["perl", "-MMIME::QuotedPrint", "-e", "1"],
                             stderr=subprocess.DEVNULL).returncode == 0

    with tempfile.TemporaryDirectory(prefix="hexcoat-bench-", dir=args.dir) as tmp:
        d = Path(tmp)
        text, qp = d / "mail.txt", d / "mail.qp"
        size = int(args.size_mb * 1e6)
        generate(text, size)
        subprocess.run([hexcoat, "-e", str(text), str(qp)], check=True)
        print(f"text {os.path.getsize(text)} bytes, its encoding {os.path.getsize(qp)} bytes, "
              f"in {d}")

        py_enc = ("import quopri, sys\n"
                  "with open(sys.argv[1], 'rb') as i, open(sys.argv[2], 'wb') as o:\n"
                  "    quopri.encode(i, o, quotetabs=False)\n")
        py_dec = py_enc.replace("quopri.encode(i, o, quotetabs=False)", "quopri.decode(i, o)")
        pl = ("use MIME::QuotedPrint; local $/; open(my $i, '<:raw', $ARGV[0]) or die; "
              "open(my $o, '>:raw', $ARGV[1]) or die; my $s = <$i>; print $o {}($s); close($o) or die;")

        # The conversion's own cost: into /dev/null, against cat; the default
        # loop, then each loop the processor has, and the baseline.
        loops = [name for name in ("portable", "avx2", "avx512")
                 if subprocess.run([hexcoat, f"--simd={name}", "-e", "/dev/null", "/dev/null"],
                                   stdout=subprocess.DEVNULL).returncode == 0]
        null_commands = [("cat text", ["cat", str(text)]),
                         ("hexcoat -e > /dev/null", [hexcoat, "-e", str(text), "/dev/null"]),
                         ("cat encoding", ["cat", str(qp)]),
                         ("hexcoat > /dev/null", [hexcoat, str(qp), "/dev/null"])]
        pairs = [("hexcoat -e > /dev/null", "cat text", "encode"),
                 ("hexcoat > /dev/null", "cat encoding", "decode")]
        variants = [(f"--simd={name}", [hexcoat, f"--simd={name}"]) for name in loops]
        if args.baseline is not None:
            variants.append(("baseline", [str(args.baseline.resolve())]))
        for label, program in variants:
            null_commands += [(f"{label} -e", program + ["-e", str(text), "/dev/null"]),
                              (f"{label} decode", program + [str(qp), "/dev/null"])]
            pairs += [(f"{label} -e", "cat text", f"encode, {label}"),
                      (f"{label} decode", "cat encoding", f"decode, {label}")]
        null_walls = {name: [] for name, _ in null_commands}
        for round_no in range(args.runs * 4 + 1):
            for name, argv in null_commands:
                wall, _ = run_timed(argv)
                if round_no > 0:
                    null_walls[name].append(wall)
        null_med = {k: statistics.median(v) for k, v in null_walls.items()}
        print(f"into /dev/null, medians of {args.runs * 4} runs after a warm-up (wall s):")
        for conv, base, what in pairs:
            print(f"  {what}: {null_med[conv]:.4f} s, cat {null_med[base]:.4f} s, "
                  f"{null_med[conv] / null_med[base]:.2f}x cat")
        print()

        # name, argv, output file, kind
        commands = []

        def add(name, argv, kind, out=None):
            commands.append((name, argv, Path(argv[-1]) if out is None else out, kind))

        add("cp", ["cp", str(text), str(d / "cp.out")], "limit")
        add("dd conv=fsync", ["dd", f"if={text}", f"of={d / 'dd.out'}", "bs=256K", "conv=fsync",
                              "status=none"], "limit", d / "dd.out")
        add("hexcoat -e", [hexcoat, "-e", str(text), str(d / "hx.qp")], "encode")
        add("hexcoat (decode)", [hexcoat, str(qp), str(d / "hx.txt")], "decode")
        add("python quopri.encode", [sys.executable, "-c", py_enc, str(text), str(d / "py.qp")],
            "encode")
        add("python quopri.decode", [sys.executable, "-c", py_dec, str(qp), str(d / "py.txt")],
            "decode")
        if perl_ok:
            add("perl encode_qp", ["perl", "-e", pl.format("encode_qp"), str(text),
                                   str(d / "pl.qp")], "encode")
            add("perl decode_qp", ["perl", "-e", pl.format("decode_qp"), str(qp),
                                   str(d / "pl.txt")], "decode")
        if qprint:
            add("qprint -e", [qprint, "-e", str(text), str(d / "qprint.qp")], "encode")
            add("qprint -d", [qprint, "-d", str(qp), str(d / "qprint.txt")], "decode")

        # Each command twice in a row: into a new file (the old output removed
        # first, outside the timing), then overwriting the file it just wrote.
        modes = ("new", "over")
        walls = {(c[0], m): [] for c in commands for m in modes}
        cpus = {(c[0], m): [] for c in commands for m in modes}
        for round_no in range(args.runs + 1):
            for name, argv, out, _ in commands:
                for mode in modes:
                    if mode == "new" and out.exists():
                        out.unlink()
                    wall, cpu = run_timed(argv)
                    if round_no > 0:  # round 0 is the warm-up
                        walls[name, mode].append(wall)
                        cpus[name, mode].append(cpu)
            print(f"round {round_no}{' (warm-up)' if round_no == 0 else ''} done", flush=True)

        med = {k: statistics.median(v) for k, v in walls.items()}
        med_cpu = {k: statistics.median(v) for k, v in cpus.items()}
        print()
        print(f"medians of {args.runs} runs after a warm-up, {args.size_mb:g} MB, seconds "
              f"(wall, and user+sys CPU); x cp: wall / wall of cp; peer/this: wall of the "
              f"fastest peer / wall of hexcoat")
        head = f"{'wall':>7} {'cpu':>6} {'x cp':>6} {'peer/this':>9}"
        print(f"{'':22} {'into a new file':^31}   {'overwriting the output':^31}")
        print(f"{'command':22} {head}   {head}")
        for name, _, _, kind in commands:
            row = f"{name:22}"
            for mode in modes:
                row += f" {med[name, mode]:7.3f} {med_cpu[name, mode]:6.3f}"
                if kind == "limit":
                    row += " " * 17
                else:
                    row += f" {med[name, mode] / med['cp', mode]:5.2f}x"
                    fastest = min((med[c[0], mode] for c in commands
                                   if c[3] == kind and not c[0].startswith("hexcoat")),
                                  default=None)
                    if name.startswith("hexcoat") and fastest:
                        row += f" {fastest / med[name, mode]:8.1f}x"
                    else:
                        row += " " * 10
                row += "  "
            print(row.rstrip())
        print()
        print("hexcoat, the four figures side by side (x cp; x dd conv=fsync; fastest peer / hexcoat):")
        for name, kind in (("hexcoat -e", "encode"), ("hexcoat (decode)", "decode")):
            for mode in modes:
                fastest = min(med[c[0], mode] for c in commands
                              if c[3] == kind and not c[0].startswith("hexcoat"))
                print(f"  {kind} {'into a new file' if mode == 'new' else 'overwriting'}: "
                      f"{med[name, mode]:.3f} s, {med[name, mode] / med['cp', mode]:.2f}x cp, "
                      f"{med[name, mode] / med['dd conv=fsync', mode]:.2f}x dd conv=fsync, "
                      f"{fastest / med[name, mode]:.1f}x faster than the fastest peer")
        for mode in modes:
            print(f"runs, {'into a new file' if mode == 'new' else 'overwriting'} (wall s): " +
                  "; ".join(f"{n}: " + " ".join(f"{t:.3f}" for t in walls[n, mode])
                            for n in ("cp", "hexcoat -e", "hexcoat (decode)")))

        print()
        failures = 0

        def check(what, a, b, note=""):
            nonlocal failures
            diff = same_file(a, b)
            failures += diff is not None
            print(f"{'same' if diff is None else 'DIFFERENT':9} {what}"
                  f"{': ' + diff if diff else ''}{' (' + note + ')' if note else ''}")

        check("hexcoat decoding of hexcoat -e == text", d / "hx.txt", text)
        check("hexcoat -e == the encoding decoded above", d / "hx.qp", qp)
        for peer, out in (("python", "py"), ("perl", "pl"), ("qprint", "qprint")):
            if not (d / f"{out}.txt").exists():
                print(f"skipped   {peer}: not installed")
                continue
            check(f"{peer} decoding of hexcoat -e == text", d / f"{out}.txt", text)
            back = d / f"{out}.back"
            subprocess.run([hexcoat, str(d / f"{out}.qp"), str(back)], check=True)
            check(f"hexcoat decoding of {peer}'s encoding == text", back, text,
                  "its encoding differs from hexcoat's by design; compared decoded")

        print()
        for _, _, out, _ in commands:
            out.unlink()
        for p in d.glob("*.back"):
            p.unlink()
        shutil.copyfile(text, d / "inplace.txt")
        rss = [("encode, named output", [hexcoat, "-e", str(text), str(d / "rss.qp")]),
               ("decode, named output", [hexcoat, str(qp), str(d / "rss.txt")]),
               ("encode in place", [hexcoat, "-e", str(d / "inplace.txt")])]
        results = [(f"{args.size_mb:g} MB {what}", peak_rss_kib(argv)) for what, argv in rss]
        if results[0][1] is not None:
            for p in (d / "rss.qp", d / "rss.txt", d / "inplace.txt"):
                p.unlink()
            big_mb = args.big_mb if args.big_mb is not None else 10 * args.size_mb
            copies = max(1, round(big_mb / args.size_mb))
            big = f"{copies * args.size_mb:g} MB"
            with open(d / "big.txt", "wb") as out:
                for _ in range(copies):
                    with open(text, "rb") as part:
                        shutil.copyfileobj(part, out, 1 << 20)
            results.append((f"{big} encode, named output",
                            peak_rss_kib([hexcoat, "-e", str(d / "big.txt"), str(d / "big.qp")])))
            results.append((f"{big} decode, named output",
                            peak_rss_kib([hexcoat, str(d / "big.qp"), str(d / "big.out")])))
            check(f"{big}: hexcoat decoding of its encoding == text", d / "big.out",
                  d / "big.txt")
            print("peak RSS of hexcoat (KiB):")
            for what, kib in results:
                print(f"  {what:34} {kib:8d}")
        else:
            print("peak RSS: /usr/bin/time is not installed, not measured")
        if failures:
            sys.exit(f"{failures} output check(s) failed")


if __name__ == "__main__":
    main()
