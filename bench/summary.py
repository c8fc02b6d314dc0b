"""Prints the figures of a bench/run.sh run from the files it left in its results folder.

Usage: python3 bench/summary.py RESULTS_DIR SCENARIO...   (the first scenario is the plain one)
"""

import glob
import json
import os
import re
import statistics
import sys

PROGRAMS = ["upsinfo", "export", "reference", "lsusb"]

# Targets for upsinfo against the reference client.
MEDIAN_LIMIT = 1.10  # median wall time, times the reference's median
EXPORT_LIMIT = 1.10  # upsinfo-export's median wall time, times upsinfo's
MAX_LIMIT = 2.0  # slowest run, times the reference's median
RSS_LIMIT = 1.2  # peak memory, times the reference's
STALL = 0.09  # seconds: most of one 100 ms pass of upsinfo's event task


def hyperfine_runs(pattern):
    """Per command: every run's wall time (s), and user and system CPU (s) averaged over runs."""
    times, user, system = {}, {}, {}
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            for result in json.load(f)["results"]:
                name, runs = result["command"], result["times"]
                times.setdefault(name, []).extend(runs)
                # hyperfine gives CPU as a mean per command; weight each round by its runs.
                user.setdefault(name, []).append((result["user"], len(runs)))
                system.setdefault(name, []).append((result["system"], len(runs)))

    def mean(pairs):
        return sum(v * n for v, n in pairs) / sum(n for _, n in pairs)

    return {
        name: {"times": runs, "user": mean(user[name]), "system": mean(system[name])}
        for name, runs in times.items()
    }


def rss_kb(path):
    """Per run: peak RSS in KB and minor page faults, as /usr/bin/time -f %M,%R wrote them."""
    runs = []
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) == 2 and all(x.isdigit() for x in fields):
                runs.append((int(fields[0]), int(fields[1])))
    return runs


def callgrind(path):
    """Total Ir, and Ir by object (the program itself, ld.so, libc, ...), from a callgrind file."""
    names, by_object, total = {}, {}, None
    obj = None
    skip_next = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if skip_next:  # the inclusive cost of a call, already counted in the callee
                skip_next = False
                continue
            m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line)
            if m and m.group(2):  # objects are named once, on an ob= or a cob= line
                names[m.group(1)] = m.group(2)
            if line.startswith("ob="):
                obj = names[m.group(1)] if m else line[3:]
            elif line.startswith("calls="):
                skip_next = True
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line and (line[0].isdigit() or line[0] in "+-*") and obj is not None:
                parts = line.split()
                if len(parts) >= 2:
                    by_object[obj] = by_object.get(obj, 0) + int(parts[1])
    return total, by_object


def object_group(path, program):
    base = os.path.basename(path)
    if path == program or base == os.path.basename(program):
        return "the program itself"
    for prefix, group in [
        ("ld-linux", "ld.so (loading, relocation)"),
        ("libstdc++", "libstdc++, libgcc_s, libm"),
        ("libgcc_s", "libstdc++, libgcc_s, libm"),
        ("libm.so", "libstdc++, libgcc_s, libm"),
        ("libc.so", "libc"),
        ("libusb", "libusb"),
        ("libudev", "libudev"),
        ("libumockdev-preload", "umockdev preload (emulation)"),
    ]:
        if base.startswith(prefix):
            return group
    return "other (" + base + ")"


def exit_gap_ms(path):
    """Milliseconds from the last write to the end of the process, from strace -f -ttt."""
    last_write = end = None
    main_pid = None
    with open(path) as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) < 3:
                continue
            pid, stamp, rest = parts
            main_pid = main_pid or pid
            if rest.startswith("write("):
                last_write = float(stamp)
            elif pid == main_pid and rest.startswith("+++ exited"):
                end = float(stamp)
    if last_write is None or end is None:
        return None
    return (end - last_write) * 1000


def ms(seconds):
    return f"{seconds * 1000:7.1f}"


def ratio(a, b):
    return a / b if b else float("nan")


def print_rows(title, rows):
    """Prints (label, ratio, target or None) rows under a heading, with a verdict per target."""
    print(f"\n== {title}")
    for label, value, limit in rows:
        verdict = "" if limit is None else ("met" if value <= limit else "MISSED")
        target = "" if limit is None else f"target <= {limit:.2f}"
        print(f"{label:<34} {value:6.2f}  {target:<15} {verdict}")


def main():
    out, scenarios = sys.argv[1], sys.argv[2:]
    data = {}
    for scenario in scenarios:
        outer = hyperfine_runs(os.path.join(out, scenario + ".outer.*.json"))
        inner = hyperfine_runs(os.path.join(out, scenario + ".inner.*.json"))
        rss, faults = {}, {}
        for n in ["true"] + PROGRAMS:
            runs = rss_kb(os.path.join(out, f"{scenario}.rss.{n}"))
            rss[n], faults[n] = [r for r, _ in runs], [f for _, f in runs]
        ir = {n: callgrind(os.path.join(out, f"{scenario}.callgrind.{n}")) for n in PROGRAMS}
        gaps = {}
        for n in ["upsinfo", "reference"]:
            found = glob.glob(os.path.join(out, f"{scenario}.strace.{n}.*"))
            gaps[n] = [g for g in map(exit_gap_ms, found) if g is not None]
        data[scenario] = (outer, inner, rss, ir, gaps, faults)

    plain = scenarios[0]
    outer, inner, rss, ir, gaps, faults = data[plain]
    emu = statistics.median(outer["true"]["times"])
    print(f"\n== {plain}: wall time in ms, CPU in ms (mean per run), peak RSS in KB")
    print(f"runs: {len(outer['true']['times'])} outside per program, "
          f"{len(inner['upsinfo']['times'])} inside")
    print("outer = emulated-ups S -- /usr/bin/time PROGRAM (emulator start and stop included);")
    print("net = outer median less true's; inner = the program alone, timed inside the emulator;")
    print("RSS and faults (minor page faults, median) are the program's own, from /usr/bin/time")
    print(f"{'program':<10} {'outer med':>9} {'outer max':>9} {'net med':>7} "
          f"{'usr+sys':>7} {'inner med':>9} {'inner max':>9} {'usr':>5} {'sys':>5} "
          f"{'RSS med':>7} {'RSS max':>7} {'faults':>6} {'Ir':>11}")
    for name in ["true"] + PROGRAMS:
        o = outer[name]
        line = (f"{name:<10} {ms(statistics.median(o['times'])):>9} {ms(max(o['times'])):>9} "
                f"{ms(statistics.median(o['times']) - emu) if name != 'true' else '':>7} "
                f"{ms(o['user'] + o['system']):>7} ")
        if name in inner:
            i = inner[name]
            line += (f"{ms(statistics.median(i['times'])):>9} {ms(max(i['times'])):>9} "
                     f"{i['user'] * 1000:5.1f} {i['system'] * 1000:5.1f} ")
        else:
            line += f"{'':>9} {'':>9} {'':>5} {'':>5} "
        line += (f"{statistics.median(rss[name]):7.0f} {max(rss[name]):7d} "
                 f"{statistics.median(faults[name]):6.0f} ")
        line += f"{ir[name][0]:>11,}" if name in ir else ""
        print(line)

    up_i, ref_i = inner["upsinfo"], inner["reference"]
    ref_med = statistics.median(ref_i["times"])
    rows = [
        ("median wall, inner", statistics.median(up_i["times"]) / ref_med, MEDIAN_LIMIT),
        # The emulator's own start and stop vary far more than the programs' differences.
        ("median wall, net outer (no target)",
         ratio(statistics.median(outer["upsinfo"]["times"]) - emu,
               statistics.median(outer["reference"]["times"]) - emu), None),
        ("slowest run / ref median, inner", max(up_i["times"]) / ref_med, MAX_LIMIT),
        ("  (the reference's own)", max(ref_i["times"]) / ref_med, None),
        ("slowest run / ref median, outer",
         max(outer["upsinfo"]["times"]) / statistics.median(outer["reference"]["times"]), None),
        ("CPU user+sys, inner",
         ratio(up_i["user"] + up_i["system"], ref_i["user"] + ref_i["system"]), None),
        ("peak RSS, median", statistics.median(rss["upsinfo"]) / statistics.median(rss["reference"]),
         RSS_LIMIT),
        ("peak RSS, max", max(rss["upsinfo"]) / max(rss["reference"]), RSS_LIMIT),
        ("instructions (Ir)", ratio(ir["upsinfo"][0], ir["reference"][0]), None),
    ]
    print_rows("upsinfo / reference", rows)
    ex_i = inner["export"]
    rows = [
        ("median wall, inner", statistics.median(ex_i["times"]) / statistics.median(up_i["times"]),
         EXPORT_LIMIT),
        ("median wall, net outer (no target)",
         ratio(statistics.median(outer["export"]["times"]) - emu,
               statistics.median(outer["upsinfo"]["times"]) - emu), None),
        ("CPU user+sys, inner",
         ratio(ex_i["user"] + ex_i["system"], up_i["user"] + up_i["system"]), None),
        ("peak RSS, median", statistics.median(rss["export"]) / statistics.median(rss["upsinfo"]),
         None),
        ("instructions (Ir)", ratio(ir["export"][0], ir["upsinfo"][0]), None),
    ]
    print_rows("upsinfo-export / upsinfo", rows)
    for name in ["upsinfo", "reference"]:
        runs = inner[name]["times"]
        slow = sum(1 for t in runs if t > MAX_LIMIT * ref_med)
        # A run that sat out one whole 100 ms pass of the event task would be this slow.
        stalled = sum(1 for t in runs if t > ref_med + STALL)
        print(f"{name} runs inside: {slow} of {len(runs)} slower than {MAX_LIMIT:.0f}x the "
              f"reference's median, {stalled} slower than it + {STALL * 1000:.0f} ms")
    for name in ["upsinfo", "reference"]:
        if gaps[name]:
            print(f"{name}: last write to process end under strace -f, {len(gaps[name])} runs: "
                  f"median {statistics.median(gaps[name]):.2f} ms, max {max(gaps[name]):.2f} ms")

    print(f"\n== instructions by object, {plain} (callgrind, one run, all threads)")
    groups = {}
    for name in ["upsinfo", "reference"]:
        for path, cost in ir[name][1].items():
            group = object_group(path, program_path(out, name))
            groups.setdefault(group, {}).setdefault(name, 0)
            groups[group][name] += cost
    print(f"{'object':<40} {'upsinfo':>11} {'reference':>11}")
    for group, costs in sorted(groups.items(), key=lambda g: -g[1].get("upsinfo", 0)):
        print(f"{group:<40} {costs.get('upsinfo', 0):>11,} {costs.get('reference', 0):>11,}")

    print("\n== scaling: other USB devices attached besides the UPS (ms, KB)")
    print(f"{'others':<7} {'emulator':>8} {'program':<10} {'net med':>7} {'inner med':>9} "
          f"{'inner max':>9} {'RSS med':>7} {'Ir':>11}")
    for scenario in scenarios:
        outer, inner, rss, ir, _, _ = data[scenario]
        emu = statistics.median(outer["true"]["times"])
        others = "0" if scenario == plain else scenario.split("-")[-1]
        for k, name in enumerate(PROGRAMS):
            print(f"{others if k == 0 else '':<7} {ms(emu) if k == 0 else '':>8} {name:<10} "
                  f"{ms(statistics.median(outer[name]['times']) - emu):>7} "
                  f"{ms(statistics.median(inner[name]['times'])):>9} "
                  f"{ms(max(inner[name]['times'])):>9} "
                  f"{statistics.median(rss[name]):7.0f} {ir[name][0]:>11,}")
    first, last = data[scenarios[0]][3], data[scenarios[-1]][3]  # the callgrind counts
    added = int(scenarios[-1].split("-")[-1]) if len(scenarios) > 1 else 0
    if added:
        print(f"Ir per added device ({scenarios[-1]} against {plain}): " + ", ".join(
            f"{name} {(last[name][0] - first[name][0]) / added:,.0f}" for name in PROGRAMS))


def program_path(out, name):
    build = os.path.dirname(os.path.abspath(out))
    return {"upsinfo": os.path.join(build, "upsinfo"),
            "export": os.path.join(build, "upsinfo-export"),
            "reference": os.path.join(build, "bench", "reference-client")}.get(name, name)


if __name__ == "__main__":
    main()
