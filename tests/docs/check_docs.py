#!/usr/bin/env python3
"""The documents checked against what the repository ships and builds.

    check_docs.py links SOURCE_DIR
    check_docs.py help SOURCE_DIR BUILD_DIR
    check_docs.py examples SOURCE_DIR BUILD_DIR GROUP [--python PYTHON]

links     every relative link and picture in every Markdown file resolves, to
          a heading where it names one, and every repository path written as
          code in the prose (`src/...`, `tests/...`, ...) exists.
help      every flag the --help texts list is described in the documents
          that cover its command.
examples  the example commands: every ```sh, ```bash or ```python block of
          every Markdown file runs, in order, in a scratch folder laid out as
          the top of the repository (samples/, examples/, scripts/, ... and
          build/release as BUILD_DIR), and must end with status 0. A block
          that cannot run here says so on the line before its opening fence
          (or after its closing one): <!-- not run: REASON -->. GROUP picks the
          blocks by what they need: shell (nothing outside the build), python
          (the Python package), ffmpeg, melt, gstreamer, gimp or gegl (the
          tool of that name); a group whose tool is missing exits 77, skipped.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(.+?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^`\s]*)")
RUNNABLE = {"sh": "sh", "bash": "sh", "shell": "sh", "python": "python"}
# The folders of the repository that documents name paths in.
TOP_FOLDERS = ("src", "tests", "bench", "scripts", "examples", "docs", "samples", "cmake", ".ci")
# What a block needs, by the commands it names, beyond the build itself.
TOOLS = [
    ("gimp", re.compile(r"\bgimp\s+-i\b"), ["gimp"]),
    ("gegl", re.compile(r"\bgegl\s"), ["gegl"]),
    ("gstreamer", re.compile(r"\bgst-launch-1\.0\b"), ["gst-launch-1.0"]),
    ("melt", re.compile(r"\bmelt\b"), ["melt"]),
    ("ffmpeg", re.compile(r"\bffmpeg\b"), ["ffmpeg"]),
    ("python", re.compile(r"\bpython3\b"), []),
]


def markdown_files(source):
    found = []
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not (rel == "." and d == "build")
                         and d != "node_modules")
        found += [os.path.join(root, f) for f in sorted(files) if f.endswith(".md")]
    return found


class Block:
    def __init__(self, path, line, language, text, not_run):
        self.path, self.line, self.language, self.text, self.not_run = path, line, language, text, not_run


def parse(path):
    """The fenced blocks of a file, and its prose lines (outside blocks) with their numbers."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, prose = [], []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            prose.append((i + 1, lines[i]))
            i += 1
            continue
        fence, language, start = m.group(2), m.group(3).lower(), i
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(m.group(1)):] if lines[i].startswith(m.group(1)) else lines[i])
            i += 1
        end = i
        i += 1
        reason = None
        for near in (start - 1, end + 1):
            if 0 <= near < len(lines):
                n = NOT_RUN.match(lines[near])
                if n:
                    reason = n.group(1)
        blocks.append(Block(path, start + 1, language, "\n".join(body) + "\n", reason))
    return blocks, prose


# --- links -------------------------------------------------------------------

def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen, result = {}, set()
        _, prose = parse(path)
        for _, line in prose:
            m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = slug(m.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else f"{base}-{count}")
        cache[path] = result
    return cache[path]


def strip_code_spans(line):
    return re.sub(r"(`+)(.+?)\1", " ", line)


def check_links(source):
    faults = []
    for path in markdown_files(source):
        rel = os.path.relpath(path, source)
        _, prose = parse(path)
        for number, line in prose:
            where = f"{rel}:{number}"
            for m in re.finditer(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)",
                                 strip_code_spans(line)):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto:, ...
                    continue
                file_part, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                if not os.path.exists(resolved):
                    faults.append(f"{where}: the link to {target} leads nowhere ({os.path.relpath(resolved, source)} does not exist)")
                    continue
                if not os.path.realpath(resolved).startswith(os.path.realpath(source) + os.sep):
                    faults.append(f"{where}: the link to {target} leads out of the repository")
                    continue
                if anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                    faults.append(f"{where}: the link to {target}: {os.path.relpath(resolved, source)} has no heading "
                                  f"#{anchor} (it has: {', '.join(sorted(anchors(resolved)))})")
            for m in re.finditer(r"(`+)(.+?)\1", line):
                text = m.group(2).strip()
                if not re.match(r"^(%s)/[\w./+-]*$" % "|".join(re.escape(t) for t in TOP_FOLDERS), text):
                    continue
                if not os.path.exists(os.path.join(source, text)):
                    faults.append(f"{where}: `{text}` names a path the repository does not have")
    return faults


# --- help ----------------------------------------------------------------------

def flags_of(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", text))


def check_help(source, build):
    tintpick = os.path.join(build, "tintpick")

    def help_text(command):
        run = subprocess.run(command + ["--help"], capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            raise SystemExit(f"{' '.join(command)} --help ended with status {run.returncode}: {run.stderr}")
        return run.stdout

    def doc_text(*names):
        return "\n".join(open(os.path.join(source, n), encoding="utf-8").read() for n in names)

    command_docs = ("docs/command.md", "docs/image-files.md", "docs/sequences-and-farms.md")
    cases = [([tintpick], command_docs)]
    cases += [([tintpick, sub], command_docs) for sub in ("info", "render", "preview", "stream")]
    cases += [([tintpick, "studio"], ("docs/studio.md", "docs/command.md")),
              ([tintpick, "validate"], ("docs/host-sdk.md",)),
              (["bash", os.path.join(source, "scripts/slurm-render.sh")], ("docs/sequences-and-farms.md",))]
    faults = []
    for command, docs in cases:
        missing = sorted(flags_of(help_text(command)) - {"--help"} - flags_of(doc_text(*docs)))
        if missing:
            name = " ".join(os.path.basename(c) for c in command[-2:] if c != "bash")
            faults.append(f"{name} --help lists {', '.join(missing)}, which {' and '.join(docs)} do not describe")
    return faults


# --- examples ------------------------------------------------------------------

def lacks_ffmpeg():
    run = subprocess.run(["ffmpeg", "-hide_banner", "-filters"], capture_output=True, text=True,
                         timeout=240)
    encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                              text=True, timeout=240)
    if not re.search(r"\bfrei0r\b", run.stdout):
        return "this ffmpeg has no frei0r filter"
    if "libx264" not in encoders.stdout:
        return "this ffmpeg has no libx264 encoder"
    return None


def lacks_gstreamer():
    for plugin in ("frei0r", "pngenc", "decodebin"):
        if subprocess.run(["gst-inspect-1.0", plugin], capture_output=True,
                          timeout=240).returncode != 0:
            return f"GStreamer's {plugin} is not installed (gstreamer1.0-plugins-bad, -good, -base)"
    return None


PROBES = {"ffmpeg": lacks_ffmpeg, "gstreamer": lacks_gstreamer}


def needs(block):
    """The group a block belongs to and the programs it needs."""
    if block.language == "python":
        return "python", []
    for group, pattern, programs in TOOLS:
        if pattern.search(block.text):
            return group, programs
    return "shell", []


def sandbox(source, build, python):
    top = tempfile.mkdtemp(prefix="tintpick-docs-")
    for name in os.listdir(source):
        if name not in ("build", ".git") and not name.startswith(".git"):
            os.symlink(os.path.join(source, name), os.path.join(top, name))
    os.makedirs(os.path.join(top, "build"))
    os.symlink(build, os.path.join(top, "build", "release"))
    tools = os.path.join(top, ".bin")
    os.makedirs(tools)
    if python:
        os.symlink(python, os.path.join(tools, "python3"))
    os.makedirs(os.path.join(top, ".home"))
    return top


def run_examples(source, build, group, python):
    if group == "python" and not python:
        print("skipped: the Python package is not built (pybind11 or NumPy missing)")
        return SKIPPED
    chosen, not_run = [], []
    for path in markdown_files(source):
        for block in parse(path)[0]:
            if block.language not in RUNNABLE:
                continue
            where = f"{os.path.relpath(path, source)}:{block.line}"
            if block.not_run:
                not_run.append(f"{where}: {block.not_run}")
                continue
            block_group, programs = needs(block)
            if block_group == group:
                chosen.append((where, block, programs))
    missing = sorted({p for _, _, programs in chosen for p in programs if not shutil.which(p)})
    if missing:
        print(f"skipped: {', '.join(missing)} not installed, which {len(chosen)} example(s) need")
        return SKIPPED
    lacking = PROBES.get(group)
    if lacking:
        reason = lacking()
        if reason:
            print(f"skipped: {reason}, which {len(chosen)} example(s) need")
            return SKIPPED
    if not chosen:
        raise SystemExit(f"no example needs '{group}': a group of none is a mistake in the test")

    env = dict(os.environ)
    for name in ("TINTPICK_MODULE", "TINTPICK_MEMORY_LIMIT", "FREI0R_PATH", "MLT_DATA", "PYTHONPATH",
                 "PKG_CONFIG_PATH"):
        env.pop(name, None)
    failures = 0
    documents = []
    for where, block, _ in chosen:
        document = where.rsplit(":", 1)[0]
        if not documents or documents[-1][0] != document:
            documents.append((document, []))
        documents[-1][1].append((where, block))
    for document, blocks in documents:
        # One scratch folder and one shell a document: its blocks run in turn
        # as a reader types them, each able to use what the one before made.
        top = sandbox(source, build, python)
        try:
            script = ["set -eo pipefail", f'cd "{top}"']
            for n, (where, block) in enumerate(blocks):
                script.append(f"echo '>>> {where}' >&2")
                if block.language == "python":
                    file = os.path.join(top, f".example{n}.py")
                    with open(file, "w", encoding="utf-8") as f:
                        f.write(block.text)
                    script.append(f'python3 "{file}"')
                else:
                    script.append(block.text)
            run_env = dict(env, HOME=os.path.join(top, ".home"),
                           PATH=os.path.join(top, ".bin") + os.pathsep + env.get("PATH", ""))
            if group == "python":
                run_env["PYTHONPATH"] = os.path.join(top, "build", "release", "python")
            run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=top, env=run_env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
            if run.returncode == 0:
                print(f"ok   {document}: {len(blocks)} block(s)")
                continue
            failures += 1
            started = re.findall(r"^>>> (.*)$", run.stderr, re.M)
            print(f"FAIL {document}: the example at {started[-1] if started else '?'} ended with status "
                  f"{run.returncode}")
            tail = run.stderr.splitlines()[-30:]
            print("\n".join("     " + l for l in run.stdout.splitlines()[-10:] + tail))
        finally:
            shutil.rmtree(top, ignore_errors=True)
    if group == "shell" and not_run:
        print("not run, as their documents say:")
        print("\n".join("     " + n for n in not_run))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=["links", "help", "examples"])
    parser.add_argument("source")
    parser.add_argument("build", nargs="?")
    parser.add_argument("group", nargs="?", choices=["shell", "python", "ffmpeg", "melt", "gstreamer", "gimp", "gegl"])
    parser.add_argument("--python")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    if args.what == "links":
        faults = check_links(source)
    elif args.what == "help":
        faults = check_help(source, os.path.realpath(args.build))
    else:
        return run_examples(source, os.path.realpath(args.build), args.group, args.python)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s) in {len(markdown_files(source))} documents")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
