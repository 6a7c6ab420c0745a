#!/usr/bin/python3
"""Runs every example of README.md and of the pages under docs/ as it stands there.

The README comes first, then every docs/*.md page in the order of its name; a page added
there is picked up by its fenced blocks, with the same conventions as the README's. Before
the examples, every relative link of these pages must name a file that exists, and every
#anchor a heading of the page it names.

Each fenced block is taken by its language tag:
- text: no code (a console transcript, a synopsis, a command that takes minutes of its own,
  such as the benchmark's); nothing to run.
- xml: the layout of a parameter file, compared with a file that a replay wrote, every number
  of the matrix data standing for any number.
- cpp, python: saved under the name their first comment line gives, in a folder with the
  parameter files of a replayed recording and one of its pictures as picture.png; the sh
  blocks that name such a file (after it, on any page) build and run it there, and every
  picture they write must be the same, and straighter than the raw one.
- sh: the examples that build run in a copy of the source tree (what a source archive of it
  holds: no .git, no build folders; made without git, in a temporary folder removed at the
  end), so the build folder this test runs from stays as it is; each is checked for what the
  README says it does. The camera_info example runs there too, on the parameter files of a
  replayed recording in out/; its camera_info.yaml must hold the size and name the command
  gives and the numbers of the parameter files (read back by ROS's parser where
  python3-camera-calibration-parsers is installed).
The example of another board builds the programs in the copy, and its replay must take the
views and the board it names and calibrate.
The hands-free example (`--hands-free`) builds the programs in the copy and films a hand-held
board; its replay must take the ten views and calibrate, and its report must name, for every
view, a frame on which the video's truth (hand_held_frames.txt) has a pose held, never a move,
and never the same pose twice.
The wide-lens example (`--model fisheye`) runs in out/ of the same copy: it renders a recording
through a fisheye lens, calibrates it with the fisheye model and writes the report, which must
be docs/fisheye_report.png to within a few pixels (--update-report copies it there); its
parameter files and one of its pictures make a second folder, where the cpp and python blocks
whose file name holds "fisheye" are saved and run, under the same checks. The readers of the
five-coefficient pair then run once more, unchanged, on the pair of the rational model fitted
to a recording through a 120-degree lens, and must straighten its board as well.
The ChArUco example (`--board charuco:...`) runs in out/ of the copy too: a recording of a
ChArUco board through a fisheye lens, calibrated with the fisheye model; its report must be
written, reach more of the picture than the chessboard example's, and be
docs/charuco_report.png to within a few pixels (--update-report copies it there).
The calibration report's example runs on the recording of the try_without_camera.sh example
before it (the README's, which comes first), and the picture it writes must be the README's docs/report.png to within a few
pixels (--update-report copies it there instead, after a change of the page).
A block with another tag or none, or an sh block that no rule here knows, fails the test:
a new example must come with its check.

Usage: readme_examples.py --source DIR --replay TarvoCam_Replay --recording DIR [--update-report]
       readme_examples.py --source DIR --links-only
Run it with Debian's /usr/bin/python3, which has python3-opencv.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import cv2
    import numpy
    import yaml
except ImportError as missing:
    sys.exit(f"{sys.executable} has no {missing.name} module: the README's Python examples need python3-opencv "
             "and python3-yaml (Debian's packages; scripts/install_dependencies.sh must install them)")
try:
    import camera_calibration_parsers
except ImportError:
    camera_calibration_parsers = None

CODE_TAGS = {"cpp", "python", "sh", "xml"}
NO_CODE_TAGS = {"text"}

# The camera-check failure line that TarvoCam_Calibrate ends with on a machine with no camera.
CAMERA_CHECK_LINE = re.compile(
    r"Frames needed: 10\r\nCells: 54\r\nEAssertionFailed: Assertion failure \(.*TarvoCam_Calibrate\.cc, line [0-9]+\)\r\n$")
# The end of a replay that calibrated.
CALIBRATED_TAIL = re.compile(r"Frame: 10\r\nCalculating\.\.\.\r\nRMS: [0-9]+\.[0-9]{6}\r\nBuidling undistort map\.\.\.\r\n$")


class Failed(Exception):
    """An example that does not do what the README says."""


class Skipped(Exception):
    """An example that this test does not run, with the reason."""


def readme_blocks(text, page="README.md"):
    """The fenced blocks of `text`, the page `page`: tag, body, line of the opening fence,
    heading above, page."""
    blocks = []
    heading = ""
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        if current is None:
            if line.startswith("```"):
                current = {"tag": line[3:].strip(), "line": number, "heading": heading, "page": page,
                           "lines": []}
            elif line.startswith("#"):
                heading = line.lstrip("#").strip()
        elif line.startswith("```"):
            current["body"] = "\n".join(current.pop("lines")) + "\n"
            blocks.append(current)
            current = None
        else:
            current["lines"].append(line)
    if current is not None:
        raise SystemExit(f"{page}:{current['line']}: the block is never closed")
    return blocks


def documentation_pages(source):
    """The pages whose examples and links this test checks, as (name relative to `source`,
    text): README.md, then every docs/*.md in the order of its name."""
    names = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs"))
                                   if name.endswith(".md"))
    pages = []
    for name in names:
        with open(os.path.join(source, name), encoding="utf-8") as page:
            pages.append((name, page.read()))
    return pages


def prose_lines(text):
    """The lines of `text` outside its fenced blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            yield number, line


def heading_anchors(text):
    """The anchors of the headings of `text` as GitHub makes them: lower case, every
    character but letters, digits, '_', '-' and spaces dropped, spaces made '-', and a
    repeated anchor numbered -1, -2, ..."""
    anchors = set()
    for _, line in prose_lines(text):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        base = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
        anchor, repeat = base, 0
        while anchor in anchors:
            repeat += 1
            anchor = f"{base}-{repeat}"
        anchors.add(anchor)
    return anchors


# A link or a picture: [text](target) or ![text](target "title").
LINK = re.compile(r"\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def broken_links(source, pages):
    """Every relative link of `pages` whose file does not exist under `source`, or whose
    #anchor is no heading of the page it names, as "page:line: target: reason"; links with a
    scheme (https:, mailto:) are not followed. Inline code is no link."""
    texts = dict(pages)
    broken = []
    count = 0
    for name, text in pages:
        for number, line in prose_lines(text):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target):
                    continue
                count += 1
                path, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                if not os.path.exists(os.path.join(source, linked)):
                    broken.append(f"{name}:{number}: {target}: {linked} does not exist")
                    continue
                if not anchor:
                    continue
                if not linked.endswith(".md"):
                    broken.append(f"{name}:{number}: {target}: an anchor into a file that is no page")
                    continue
                if linked not in texts:
                    with open(os.path.join(source, linked), encoding="utf-8") as page:
                        texts[linked] = page.read()
                if anchor not in heading_anchors(texts[linked]):
                    broken.append(f"{name}:{number}: {target}: {linked} has no heading #{anchor}")
    return count, broken


def outside_the_archive(top):
    """An ignore function for shutil.copytree from `top`: the names that a source archive of
    the project does not hold (the version control folder, build folders, and what a run or a
    test writes). The copy is made without git, so the examples run from a release archive as
    they run from a clone."""
    def ignore(folder, names):
        at_top = os.path.samefile(folder, top)
        return [name for name in names
                if name in (".git", "__pycache__")
                or (at_top and (name.startswith("build") or name == "out"
                                or name.startswith("Tarvo_") or name.startswith(".Tarvo_")))]
    return ignore


def run_shell(body, cwd, env, timeout):
    """Runs `body` with bash, stopping at the first failing command, as a user pasting it
    would notice; returns (status, standard output, standard error). The block runs in a
    process group of its own, which is ended if this test is stopped."""
    child = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", body], cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except BaseException:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise
    return child.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def replay(program, recording, folder):
    """Calibrates from `recording` with `program` --auto in `folder`."""
    child = subprocess.run([program, "--auto", os.path.join(recording, "frame_%03d.png")], cwd=folder,
                           capture_output=True, timeout=300)
    out = child.stdout.decode(errors="replace")
    if child.returncode != 0 or not CALIBRATED_TAIL.search(out):
        raise Failed(f"{program} --auto did not calibrate from {recording}: status {child.returncode}\n"
                     f"{out}{child.stderr.decode(errors='replace')}")


def tail(text, lines=25):
    return "\n".join(text.splitlines()[-lines:])


def xml_tokens(text):
    return re.findall(r"<[^>]*>|[^\s<]+", text)


def check_xml_layout(block, written):
    """The README's file against a written one: the same tags and values, but any number
    in the matrix data."""
    number = re.compile(r"^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$")
    expected, actual = xml_tokens(block), xml_tokens(written)
    if len(expected) != len(actual):
        raise Failed(f"the README shows {len(expected)} tags and values, the file has {len(actual)}:\n{written}")
    in_data = False
    for shown, found in zip(expected, actual):
        if shown == "<data>":
            in_data = True
        elif shown.startswith("</data>"):
            in_data = False
        if in_data and number.match(shown):
            if not number.match(found):
                raise Failed(f"the README shows a number ({shown}) where the file has {found!r}:\n{written}")
        elif shown != found:
            raise Failed(f"the README shows {shown!r} where the file has {found!r}:\n{written}")


def board_bend(picture):
    """The largest distance, in pixels, of a board corner from the straight line through its
    row or column: 0 for a picture without distortion."""
    found, corners = cv2.findChessboardCorners(picture, (9, 6), flags=cv2.CALIB_CB_ADAPTIVE_THRESH)
    if not found:
        raise Failed("no whole board in the picture")
    gray = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
    corners = cv2.cornerSubPix(gray, corners, (5, 5), (-1, -1),
                               (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 50, 0.001))
    grid = corners.reshape(6, 9, 2)
    worst = 0.0
    for line in list(grid) + list(grid.transpose(1, 0, 2)):
        vx, vy, x0, y0 = cv2.fitLine(line, cv2.DIST_L2, 0, 0.01, 0.01).ravel()
        distances = numpy.abs((line[:, 0] - x0) * vy - (line[:, 1] - y0) * vx)
        worst = max(worst, float(distances.max()))
    return worst


def check_links(source, pages):
    count, broken = broken_links(source, pages)
    if broken:
        raise Failed(f"{len(broken)} of {count} links do not resolve:\n" + "\n".join(broken))
    return f"{count} links resolve"


class ReadmeExamples:
    def __init__(self, arguments, scratch):
        self.arguments = arguments
        self.scratch = scratch
        self.results = []
        self.tree = None
        # The folder of the parameter-file examples, the code files saved there and the
        # pictures the examples wrote.
        self.work = None
        self.code_files = []
        self.corrected = []
        # The same for the fisheye pair that the wide-lens example wrote.
        self.fisheye_work = None
        self.fisheye_code_files = []
        self.fisheye_corrected = []
        # The five-coefficient readers' shell examples, run again on a rational pair.
        self.parameter_examples = []

    # -- the folder of the parameter files --------------------------------------------------

    def parameter_folder(self):
        if self.work is None:
            folder = os.path.join(self.scratch, "parameter_files")
            os.makedirs(folder, exist_ok=True)
            replay(self.arguments.replay, self.arguments.recording, folder)
            # The last complete view of the recording, the board near the image's edge where the
            # lens bends its lines most.
            shutil.copy(os.path.join(self.arguments.recording, "frame_012.png"), os.path.join(folder, "picture.png"))
            self.work = folder
        return self.work

    def save_code(self, block):
        first = block["body"].splitlines()[0] if block["body"].strip() else ""
        named = re.match(r"^(?://|#)\s*([A-Za-z0-9_.-]+\.(?:cpp|py)):", first)
        if not named:
            raise Failed("the block must start with a comment that names its file (\"// name.cpp: ...\"), "
                         "so that the shell examples can build and run it")
        if "fisheye" in named.group(1):
            if self.fisheye_work is None:
                raise Failed("no fisheye pair: the wide-lens example (--model fisheye) must come before this one")
            folder, files = self.fisheye_work, self.fisheye_code_files
        else:
            folder, files = self.parameter_folder(), self.code_files
        with open(os.path.join(folder, named.group(1)), "w") as code:
            code.write(block["body"])
        files.append(named.group(1))
        return f"saved as {named.group(1)}"

    def run_corrector(self, body, folder, line):
        """Runs the shell example `body` in `folder`; returns the corrected.png it wrote, kept
        under a name of its own."""
        status, out, err = run_shell(body, folder, self.environment(), timeout=600)
        if status != 0:
            raise Failed(f"exit status {status}\n{tail(out)}\n{tail(err)}")
        picture = os.path.join(folder, "corrected.png")
        if not os.path.exists(picture):
            raise Failed("wrote no corrected.png")
        kept = os.path.join(folder, f"corrected_{line}.png")
        os.rename(picture, kept)
        return kept

    def run_parameter_example(self, block):
        if any(name in block["body"] for name in self.fisheye_code_files):
            self.fisheye_corrected.append(self.run_corrector(block["body"], self.fisheye_work, block["line"]))
            return "wrote corrected.png with the fisheye pair"
        self.corrected.append(self.run_corrector(block["body"], self.parameter_folder(), block["line"]))
        self.parameter_examples.append(block)
        return "wrote corrected.png"

    def check_corrected_pictures(self):
        """After all blocks: every code example was run, and they all corrected the picture
        alike and straightened the board's rows and columns; the fisheye readers on the fisheye
        pair alike; and the five-coefficient readers, unchanged, on a rational pair."""
        sh_blocks = [block for block in self.blocks if block["tag"] == "sh"]
        for name in self.code_files + self.fisheye_code_files:
            if not any(name in block["body"] for block in sh_blocks):
                raise Failed(f"no shell example runs {name}")
        if not self.code_files:
            return "no code examples"
        notes = [self.check_group(self.work, self.code_files, self.corrected, "the five-coefficient pair")]
        if self.fisheye_code_files:
            notes.append(self.check_group(self.fisheye_work, self.fisheye_code_files, self.fisheye_corrected,
                                          "the fisheye pair"))
        notes.append(self.check_rational_pair())
        return "; ".join(notes)

    def check_group(self, folder, code_files, corrected, what):
        if len(corrected) != len(code_files):
            raise Failed(f"{what}: {len(code_files)} code examples, but {len(corrected)} corrected pictures")
        raw = cv2.imread(os.path.join(folder, "picture.png"))
        pictures = [cv2.imread(path) for path in corrected]
        for path, picture in zip(corrected, pictures):
            if picture is None or picture.shape != raw.shape:
                raise Failed(f"{what}: {os.path.basename(path)} is no {raw.shape[1]} x {raw.shape[0]} picture")
            if not numpy.array_equal(picture, pictures[0]):
                raise Failed(f"{what}: {os.path.basename(path)} differs from {os.path.basename(corrected[0])}")
        raw_bend, corrected_bend = board_bend(raw), board_bend(pictures[0])
        if not corrected_bend < 0.25 or not corrected_bend < raw_bend / 4:
            raise Failed(f"{what}: the board's lines bend by {corrected_bend:.2f} px after the correction, "
                         f"{raw_bend:.2f} px before")
        return (f"{what}: {len(pictures)} identical pictures; board lines bend {raw_bend:.2f} px raw, "
                f"{corrected_bend:.3f} px corrected")

    def check_rational_pair(self):
        """The five-coefficient readers, as they stand, on the rational model's pair (eight
        coefficients under Tarvo_Distortion) of a recording through a 120-degree lens."""
        tree = self.source_tree()
        recorder = os.path.join(tree, "build", "make_synthetic_recording")
        if not os.path.exists(recorder):
            raise Failed("no build/make_synthetic_recording in the copy: the try_without_camera.sh example builds it")
        folder = os.path.join(self.scratch, "rational_pair")
        recording = os.path.join(folder, "recording")
        os.makedirs(folder)
        made = subprocess.run([recorder, recording, "--lens", "stereographic", "--fov", "120"], capture_output=True,
                              timeout=600)
        if made.returncode != 0:
            raise Failed(f"make_synthetic_recording failed: {made.stderr.decode(errors='replace')}")
        child = subprocess.run([self.arguments.replay, "--auto", "--model", "rational",
                                os.path.join(recording, "frame_%03d.png")], cwd=folder, capture_output=True, timeout=600)
        if child.returncode != 0:
            raise Failed(f"--model rational did not calibrate: {child.stdout.decode(errors='replace')}")
        with open(os.path.join(folder, "Tarvo_Distortion.xml")) as written:
            distortion = written.read()
        if "<Tarvo_Distortion " not in distortion or "<rows>8</rows>" not in distortion:
            raise Failed(f"the rational pair holds no 8 x 1 Tarvo_Distortion:\n{distortion}")
        shutil.copy(os.path.join(recording, "frame_012.png"), os.path.join(folder, "picture.png"))
        for name in self.code_files:
            shutil.copy(os.path.join(self.work, name), os.path.join(folder, name))
        corrected = [self.run_corrector(block["body"], folder, block["line"]) for block in self.parameter_examples]
        return self.check_group(folder, self.code_files, corrected, "the rational pair, read by the same programs")

    def compare_report_page(self, made_path, shown_name):
        """Says whether the report page `made_path` is docs/`shown_name` to within a few
        pixels (--update-report copies it there instead)."""
        made = cv2.imread(made_path)
        shown_path = os.path.join(self.arguments.source, "docs", shown_name)
        if self.arguments.update_report:
            shutil.copy(made_path, shown_path)
            return f"docs/{shown_name} updated from it"
        shown = cv2.imread(shown_path)
        if shown is None or made is None or shown.shape != made.shape:
            raise Failed(f"docs/{shown_name} is missing or of another size: run this test with --update-report")
        differing = int(numpy.count_nonzero(numpy.any(shown != made, axis=2)))
        if differing / (made.shape[0] * made.shape[1]) > 0.002:
            raise Failed(f"{os.path.basename(made_path)} differs from docs/{shown_name} in {differing} pixels: run "
                         "this test with --update-report after changing the page")
        return f"it matches docs/{shown_name} ({differing} pixels differ)"

    def charuco_example(self, block):
        """The ChArUco example: in out/ of the copy, a recording of a ChArUco board reaching the
        picture's corners and edges through a fisheye lens, calibrated with the fisheye model;
        the banner counts the whole board's corners, the model is written, the report's
        coverage is at least 0.8 (the chessboard example's: 0.47), and its page is
        docs/charuco_report.png (--update-report copies it there)."""
        tree = self.source_tree()
        out = os.path.join(tree, "out")
        if not os.path.exists(os.path.join(tree, "build", "make_synthetic_recording")):
            raise Failed("no build/make_synthetic_recording: the try_without_camera.sh example must come before this one")
        status, stdout, err = self.run_in_tree(block)
        if status != 0 or not CALIBRATED_TAIL.search(stdout) or "Cells: 35" not in stdout:
            raise Failed(f"expected Cells: 35 and a calibration ending with the RMS line, got status {status}\n"
                         f"{tail(stdout)}\n{tail(err)}")
        prefix = re.search(r"--report\s+(\S+)", block["body"]).group(1)
        storage = cv2.FileStorage(os.path.join(out, prefix + ".yaml"), cv2.FILE_STORAGE_READ)
        coverage = storage.getNode("coverage").real()
        if storage.getNode("verdict").string() != "written" or coverage < 0.8:
            raise Failed(f"{prefix}.yaml does not say a written model with a coverage of at least 0.8 (it says {coverage})")
        note = self.compare_report_page(os.path.join(out, prefix + ".png"), "charuco_report.png")
        return f"calibrated the ChArUco recording (coverage {coverage:.2f}); {note}"

    def fisheye_example(self, block):
        """The wide-lens example: in out/ of the copy, a recording through a fisheye lens,
        calibrated with the fisheye model; the distortion file holds the four coefficients
        under Tarvo_Fisheye_Distortion and no Tarvo_Distortion; the report is written, its
        YAML names the model, and its page is docs/fisheye_report.png (--update-report copies
        it there). Its pair and one of its pictures become the fisheye readers' folder."""
        tree = self.source_tree()
        out = os.path.join(tree, "out")
        if not os.path.exists(os.path.join(tree, "build", "make_synthetic_recording")):
            raise Failed("no build/make_synthetic_recording: the try_without_camera.sh example must come before this one")
        status, stdout, err = self.run_in_tree(block)
        if status != 0 or not CALIBRATED_TAIL.search(stdout):
            raise Failed(f"expected a calibration ending with the RMS line, got status {status}\n{tail(stdout)}\n{tail(err)}")
        with open(os.path.join(out, "Tarvo_Distortion.xml")) as written:
            distortion = written.read()
        if "<Tarvo_Fisheye_Distortion " not in distortion or "<Tarvo_Distortion " in distortion:
            raise Failed(f"the distortion file is no fisheye one:\n{distortion}")
        prefix = re.search(r"--report\s+(\S+)", block["body"]).group(1)
        storage = cv2.FileStorage(os.path.join(out, prefix + ".yaml"), cv2.FILE_STORAGE_READ)
        if storage.getNode("verdict").string() != "written" or storage.getNode("model").string() != "fisheye":
            raise Failed(f"{prefix}.yaml does not say a written fisheye model")
        note = self.compare_report_page(os.path.join(out, prefix + ".png"), "fisheye_report.png")
        folder = os.path.join(self.scratch, "fisheye_pair")
        os.makedirs(folder)
        for name in ("Tarvo_Intrinsics.xml", "Tarvo_Distortion.xml"):
            shutil.copy(os.path.join(out, name), os.path.join(folder, name))
        recording = re.search(r"make_synthetic_recording\s+(\S+)", block["body"]).group(1)
        shutil.copy(os.path.join(out, recording, "frame_012.png"), os.path.join(folder, "picture.png"))
        self.fisheye_work = folder
        return f"calibrated the fisheye model and wrote its report; {note}"

    # -- the examples that build, in a copy of the source tree -----------------------------

    def environment(self):
        env = dict(os.environ)
        # A user's Debian python3, with python3-opencv, comes first on the path; the install
        # example installs into $HOME, here a folder of this test.
        env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
        env["HOME"] = os.path.join(self.scratch, "home")
        os.makedirs(env["HOME"], exist_ok=True)
        # try_without_camera.sh opens windows and waits for keys when a display is reachable.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        return env

    def source_tree(self):
        if self.tree is None:
            self.tree = os.path.join(self.scratch, "tree")
            source = self.arguments.source
            shutil.copytree(source, self.tree, symlinks=True, ignore=outside_the_archive(source))
        return self.tree

    def run_in_tree(self, block):
        status, out, err = run_shell(block["body"], self.source_tree(), self.environment(), timeout=2400)
        return status, out, err

    def build_and_run(self, block):
        if os.path.exists("/dev/video0"):
            raise Skipped("a camera is attached at /dev/video0: the program would calibrate it and wait for keys")
        status, out, err = self.run_in_tree(block)
        if status != 1 or not CAMERA_CHECK_LINE.search(out):
            raise Failed(f"expected the camera-check failure line and exit status 1, got status {status}\n"
                         f"{tail(out)}\n{tail(err)}")
        return "built, and ended with the camera-check failure line (no camera here)"

    def try_without_camera(self, block):
        status, out, err = self.run_in_tree(block)
        if status != 0 or not CALIBRATED_TAIL.search(out):
            raise Failed(f"expected a calibration ending with the RMS line, got status {status}\n{tail(out)}\n{tail(err)}")
        for name in ("Tarvo_Intrinsics.xml", "Tarvo_Distortion.xml", "recording/truth.txt"):
            if not os.path.exists(os.path.join(self.tree, "out", name)):
                raise Failed(f"out/{name} was not written")
        return "calibrated from the synthetic recording with --auto; out/ holds both files"

    def install(self, block):
        status, out, err = self.run_in_tree(block)
        if status != 0:
            raise Failed(f"exit status {status}\n{tail(out)}\n{tail(err)}")
        bin_folder = os.path.join(self.environment()["HOME"], ".local", "bin")
        for program in ("TarvoCam_Calibrate", "TarvoCam_Replay", "TarvoCam_Board"):
            if not os.access(os.path.join(bin_folder, program), os.X_OK):
                raise Failed(f"{program} is not installed in $HOME/.local/bin")
        # The installed program calibrates on its own, in a folder of its own.
        folder = os.path.join(self.scratch, "installed_run")
        os.mkdir(folder)
        replay(os.path.join(bin_folder, "TarvoCam_Replay"), self.arguments.recording, folder)
        return "installed the three programs into $HOME/.local/bin; the installed replay calibrates"

    def configured_tree(self):
        """The copy of the source tree with its build folder configured as
        ./scripts/build_and_test.sh configures it, unless an example did so before."""
        tree = self.source_tree()
        if not os.path.exists(os.path.join(tree, "build", "CMakeCache.txt")):
            status, out, err = run_shell("cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=ON",
                                         tree, self.environment(), timeout=600)
            if status != 0:
                raise Failed(f"cannot configure the copy's build folder\n{tail(out)}\n{tail(err)}")
        return tree

    def fast_loop(self, block):
        # The loop runs in a build folder that ./scripts/build_and_test.sh configured once.
        if os.environ.get("TARVO_DOCS_FAST_LOOP_RAN") == "1":
            # tests/docs/from_archive.sh, after the clone's own run of this test: the loop is the
            # unit tests once more, a quarter of an hour, and the same sources gave them there.
            raise Skipped("the unit tests ran in the clone's docs test of this CI run")
        self.configured_tree()
        status, out, err = self.run_in_tree(block)
        passed = re.search(r"100% tests passed, 0 tests failed out of ([0-9]+)", out)
        if status != 0 or not passed:
            raise Failed(f"expected every unit test to pass, got status {status}\n{tail(out)}\n{tail(err)}")
        return f"built and ran the {passed.group(1)} unit tests"

    def calibration_report(self, block):
        """The report of the try_without_camera.sh recording: it calibrates, writes
        out/report.png (one 1600 x 1000 page) and out/report.yaml (verdict written), and the
        page is the picture the README shows, docs/report.png, up to the last digits of its
        figures; with --update-report it becomes that picture."""
        tree = self.source_tree()
        out = os.path.join(tree, "out")
        if not os.path.exists(os.path.join(out, "recording", "frame_000.png")):
            raise Failed("no out/recording: the try_without_camera.sh example must come before this one")
        status, stdout, err = self.run_in_tree(block)
        if status != 0 or not CALIBRATED_TAIL.search(stdout):
            raise Failed(f"expected a calibration ending with the RMS line, got status {status}\n{tail(stdout)}\n{tail(err)}")
        storage = cv2.FileStorage(os.path.join(out, "report.yaml"), cv2.FILE_STORAGE_READ)
        verdict = storage.getNode("verdict").string() if storage.isOpened() else None
        if verdict != "written":
            raise Failed(f"out/report.yaml has the verdict {verdict!r}, not 'written'")
        made = cv2.imread(os.path.join(out, "report.png"))
        if made is None or made.shape != (1000, 1600, 3):
            raise Failed("out/report.png is no 1600 x 1000 picture")
        shown_path = os.path.join(self.arguments.source, "docs", "report.png")
        if self.arguments.update_report:
            shutil.copy(os.path.join(out, "report.png"), shown_path)
            return "wrote the report; docs/report.png updated from it"
        shown = cv2.imread(shown_path)
        if shown is None or shown.shape != made.shape:
            raise Failed("docs/report.png is missing or of another size: run this test with --update-report")
        # The last digit of a figure may differ on another processor; a changed page differs
        # in far more.
        differing = int(numpy.count_nonzero(numpy.any(shown != made, axis=2)))
        share = differing / (made.shape[0] * made.shape[1])
        if share > 0.002:
            raise Failed(f"out/report.png differs from docs/report.png in {differing} pixels ({100 * share:.2f} %): "
                         "run this test with --update-report after changing the page")
        return f"wrote the report; it matches docs/report.png ({differing} pixels differ)"

    def refused_views(self, block):
        """The example of views that do not determine the camera: it ends with the lines that
        the text block after it shows (numbers may differ in their digits), exit status 1, and
        no parameter file."""
        tree = self.configured_tree()
        status, out, err = run_shell(
            "cmake --build build -j\"$(nproc)\" --target TarvoCam_Replay make_synthetic_recording",
            tree, self.environment(), timeout=1200)
        if status != 0:
            raise Failed(f"cannot build the programs in the copy\n{tail(out)}\n{tail(err)}")
        status, out, err = self.run_in_tree(block)
        following = self.blocks[self.blocks.index(block) + 1:]
        shown = following[0] if following else None
        if (shown is None or shown["tag"] != "text" or shown["page"] != block["page"]
                or shown["heading"] != block["heading"]):
            raise Failed("the example must be followed by a text block that shows how it ends")
        expected = shown["body"].strip().splitlines()
        printed = out.replace("\r\n", "\n").strip().splitlines()

        def numbers_free(lines):
            return [re.sub(r"[0-9]+", "#", line) for line in lines]

        if status != 1 or numbers_free(printed[-len(expected):]) != numbers_free(expected):
            raise Failed(f"expected exit status 1 and the lines the README shows, got status {status}\n"
                         f"{tail(out)}\n{tail(err)}")
        written = [name for name in os.listdir(tree) if name.startswith("Tarvo_") or name.startswith(".Tarvo_")]
        if written:
            raise Failed(f"a refused calibration wrote {', '.join(written)}")
        return "ended with the ECalibrationError line the README shows, exit status 1, no parameter file"

    def other_board(self, block):
        """The example of another board: the recording it makes is of the board it names, and
        the replay takes the views, the board's corners and the frame size it names, and
        calibrates."""
        tree = self.configured_tree()
        status, out, err = run_shell(
            "cmake --build build -j\"$(nproc)\" --target TarvoCam_Replay make_synthetic_recording",
            tree, self.environment(), timeout=1200)
        if status != 0:
            raise Failed(f"cannot build the programs in the copy\n{tail(out)}\n{tail(err)}")
        board = re.search(r"TarvoCam_Replay .*--board ([0-9]+)x([0-9]+)", block["body"])
        views = re.search(r"TarvoCam_Replay .*--views ([0-9]+)", block["body"])
        if not board or not views:
            raise Failed("the example must run TarvoCam_Replay with --board COLSxROWS and --views N")
        columns, rows, count = int(board.group(1)), int(board.group(2)), int(views.group(1))
        status, out, err = self.run_in_tree(block)
        banner = f"Frames needed: {count}\r\nCells: {columns * rows}\r\n"
        frames = "".join(f"Frame: {n}\r\n" for n in range(1, count + 1))
        calibrated = re.compile(re.escape(banner + frames) + r"Calculating\.\.\.\r\nRMS: [0-9]+\.[0-9]{6}\r\n"
                                r"Buidling undistort map\.\.\.\r\n$")
        if status != 0 or not calibrated.search(out):
            raise Failed(f"expected {count} views of {columns * rows} corners and a calibration, got status {status}\n"
                         f"{tail(out)}\n{tail(err)}")
        # The parameter files it wrote go, so that the examples after it start without them.
        for name in os.listdir(tree):
            if name.startswith("Tarvo_"):
                os.remove(os.path.join(tree, name))
        return f"calibrated from {count} views of a {columns} x {rows} board"

    def board_print(self, block):
        """A TarvoCam_Board example, run in the copy of the source tree: each file it names is
        written, a PDF as one page of A4 or Letter, a PNG as such a page at 300 dots per inch
        that shows the board it names, whole."""
        tree = self.configured_tree()
        status, out, err = run_shell("cmake --build build -j\"$(nproc)\" --target TarvoCam_Board", tree,
                                     self.environment(), timeout=1200)
        if status != 0:
            raise Failed(f"cannot build TarvoCam_Board in the copy\n{tail(out)}\n{tail(err)}")
        status, out, err = self.run_in_tree(block)
        if status != 0:
            raise Failed(f"exit status {status}\n{tail(out)}\n{tail(err)}")
        pages = {(595.276, 841.89), (612.0, 792.0)}
        written = []
        for line in block["body"].splitlines():
            command = re.search(r"TarvoCam_Board(.*?) (\S+\.(pdf|png))\s*$", line)
            if not command:
                continue
            path = os.path.join(tree, command.group(2))
            if not os.path.exists(path):
                raise Failed(f"{command.group(2)} was not written")
            if command.group(3) == "pdf":
                with open(path, "rb") as pdf:
                    boxes = re.findall(rb"/MediaBox \[ *0 +0 +([0-9.]+) +([0-9.]+) *\]", pdf.read())
                if len(boxes) != 1 or not any(abs(float(boxes[0][0]) - w) < 0.01 and abs(float(boxes[0][1]) - h) < 0.01
                                              for w, h in pages):
                    raise Failed(f"{command.group(2)} is not one page of A4 or Letter: {boxes}")
            else:
                picture = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
                size = (picture.shape[1], picture.shape[0])
                if size not in {(round(w * 300 / 72), round(h * 300 / 72)) for w, h in pages}:
                    raise Failed(f"{command.group(2)} is {size[0]} x {size[1]}, no page at 300 dots per inch")
                board = re.search(r"--board ([0-9]+)x([0-9]+)", command.group(1))
                corners = (int(board.group(1)), int(board.group(2))) if board else (9, 6)
                small = cv2.resize(picture, None, fx=0.25, fy=0.25, interpolation=cv2.INTER_AREA)
                # A ChArUco board's markers are the test's of the program (BoardPrints.*).
                if "charuco:" not in command.group(1) and not cv2.findChessboardCorners(small, corners)[0]:
                    raise Failed(f"no board of {corners[0]} x {corners[1]} inner corners in {command.group(2)}")
            written.append(command.group(2))
            os.remove(path)
        if not written:
            raise Failed("the example must write a FILE.pdf or FILE.png with TarvoCam_Board")
        return f"wrote {', '.join(written)}: pages of the paper's size, the PNGs' boards found"

    def hands_free(self, block):
        """The hands-free example: ten views taken by themselves from a hand-held video, each
        from a pose held (never a move), no pose twice, and the calibration."""
        tree = self.configured_tree()
        status, out, err = run_shell(
            "cmake --build build -j\"$(nproc)\" --target TarvoCam_Replay make_synthetic_recording",
            tree, self.environment(), timeout=1200)
        if status != 0:
            raise Failed(f"cannot build the programs in the copy\n{tail(out)}\n{tail(err)}")
        video = re.search(r"make_synthetic_recording\s+(\S+)\s+--hand-held", block["body"])
        report = re.search(r"--report\s+(\S+)", block["body"])
        if not video or not report:
            raise Failed("the example must make a --hand-held video and replay it with --report PREFIX")
        status, out, err = self.run_in_tree(block)
        frames = "".join(f"Frame: {n}\r\n" for n in range(1, 11))
        if status != 0 or not re.search(re.escape(frames) + r"Calculating\.\.\.\r\nRMS: [0-9]+\.[0-9]{6}\r\n", out):
            raise Failed(f"expected ten views and a calibration, got status {status}\n{tail(out)}\n{tail(err)}")
        held = {}
        with open(os.path.join(tree, video.group(1), "hand_held_frames.txt")) as truth:
            for line in truth:
                if not line.startswith("#"):
                    frame, pose = line.split()
                    held[int(frame)] = pose
        with open(os.path.join(tree, report.group(1) + ".yaml")) as written:
            taken = [int(frame) for frame in re.findall(r"source_frame: ([0-9]+)", written.read())]
        poses = [held.get(frame, "move") for frame in taken]
        if len(taken) != 10 or "move" in poses or len(set(poses)) != len(poses):
            raise Failed(f"expected ten views from ten different held poses, got frames {taken}, poses {poses}")
        for name in os.listdir(tree):
            if name.startswith("Tarvo_"):
                os.remove(os.path.join(tree, name))
        return f"took ten views from ten held poses (frames {', '.join(map(str, taken))}) and calibrated"

    def camera_info(self, block):
        """The converter run as the README shows it, in the copy of the source tree, on the
        parameter files that a replay of the recording wrote into out/: camera_info.yaml holds
        the size and the name of the command, which must be the recording's frame size, and the
        very numbers of the parameter files, in ROS's layout."""
        command = re.search(r"to_camera_info\.py +([0-9]+) +([0-9]+)(?: +([A-Za-z0-9_]+))? *$", block["body"], re.M)
        if not command:
            raise Failed("the example must run to_camera_info.py WIDTH HEIGHT [CAMERA_NAME]")
        width, height, name = int(command.group(1)), int(command.group(2)), command.group(3) or "camera"
        recording = self.arguments.recording
        frame = cv2.imread(os.path.join(recording, sorted(n for n in os.listdir(recording) if n.endswith(".png"))[0]))
        if (width, height) != (frame.shape[1], frame.shape[0]):
            raise Failed(f"the example gives {width} x {height}, but the recording's frames are "
                         f"{frame.shape[1]} x {frame.shape[0]}")
        out = os.path.join(self.source_tree(), "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        replay(self.arguments.replay, recording, out)
        status, output, err = self.run_in_tree(block)
        if status != 0 or err:
            raise Failed(f"exit status {status}\n{tail(output)}\n{tail(err)}")
        path = os.path.join(out, "camera_info.yaml")
        if not os.path.exists(path):
            raise Failed("wrote no out/camera_info.yaml")
        with open(path) as written:
            info = yaml.safe_load(written)

        def parameters(name):
            # The storage stays in a variable while its node is read (OpenCV 4.6).
            storage = cv2.FileStorage(os.path.join(out, name + ".xml"), cv2.FILE_STORAGE_READ)
            return [float(value) for value in storage.getNode(name).mat().ravel()]

        k, d = parameters("Tarvo_Intrinsics"), parameters("Tarvo_Distortion")
        expected = {
            "image_width": width, "image_height": height, "camera_name": name,
            "camera_matrix": {"rows": 3, "cols": 3, "data": k},
            "distortion_model": "plumb_bob",
            "distortion_coefficients": {"rows": 1, "cols": 5, "data": d},
            "rectification_matrix": {"rows": 3, "cols": 3, "data": [1, 0, 0, 0, 1, 0, 0, 0, 1]},
            "projection_matrix": {"rows": 3, "cols": 4, "data": k[0:3] + [0] + k[3:6] + [0] + k[6:9] + [0]},
        }
        if list(info) != list(expected) or info != expected:
            raise Failed(f"camera_info.yaml is not the parameter files in ROS's layout:\n{tail(yaml.safe_dump(info))}")
        if camera_calibration_parsers is None:
            return f"wrote camera_info.yaml ({width} x {height}, {name}); ROS's parser is not installed here"
        read = camera_calibration_parsers.readCalibration(path)
        if read is None or read[0] != name or (read[1].width, read[1].height) != (width, height) or list(read[1].K) != k:
            raise Failed(f"ROS's parser reads camera_info.yaml as {read}")
        return f"wrote camera_info.yaml ({width} x {height}, {name}); ROS's parser reads it back"

    # -- dispatch ---------------------------------------------------------------------------

    def shell_example(self, block):
        body = block["body"]
        if any(name in body for name in self.code_files + self.fisheye_code_files):
            return self.run_parameter_example(block)
        if "to_camera_info.py" in body:
            return self.camera_info(block)
        if re.search(r"TarvoCam_Board .*\.(pdf|png)\s*$", body, re.M) and "cmake --install" not in body:
            return self.board_print(block)
        if "charuco:" in body:
            return self.charuco_example(block)
        if "--model fisheye" in body:
            return self.fisheye_example(block)
        if "--hands-free" in body:
            return self.hands_free(block)
        if "./scripts/build_and_test.sh" in body:
            raise Skipped("it is the CI itself (.ci/run runs it), and it runs this test")
        if "./scripts/build_and_run.sh" in body:
            return self.build_and_run(block)
        if "cmake --install" in body:
            return self.install(block)
        if "TarvoCam_Board" in body:
            return self.board_print(block)
        if "--board" in body:
            return self.other_board(block)
        if "--report" in body:
            return self.calibration_report(block)
        if "./scripts/try_without_camera.sh" in body:
            return self.try_without_camera(block)
        if "ctest -L unit" in body:
            return self.fast_loop(block)
        if "--views one-pose" in body:
            return self.refused_views(block)
        raise Failed("no rule of tests/docs/readme_examples.py runs this shell example: add one that checks "
                     "what the README says it does")

    def example(self, block):
        tag = block["tag"]
        if tag in NO_CODE_TAGS:
            raise Skipped("no code")
        if tag not in CODE_TAGS:
            raise Failed(f"unknown tag {tag!r}: tag a block with its language ({', '.join(sorted(CODE_TAGS))}), "
                         "or `text` when it is no code")
        if tag == "xml":
            with open(os.path.join(self.parameter_folder(), "Tarvo_Intrinsics.xml")) as written:
                check_xml_layout(block["body"], written.read())
            return "matches the Tarvo_Intrinsics.xml a replay wrote"
        if tag in ("cpp", "python"):
            return self.save_code(block)
        return self.shell_example(block)

    def record(self, what, action):
        started = time.monotonic()
        try:
            outcome, note = "ok", action()
        except Skipped as reason:
            outcome, note = "skipped", str(reason)
        except Failed as fault:
            outcome, note = "FAILED", str(fault)
        seconds = time.monotonic() - started
        self.results.append(outcome)
        print(f"[{outcome}] {what} ({seconds:.1f} s): {note}", flush=True)

    def run(self, pages):
        self.record("the links of the README and docs/", lambda: check_links(self.arguments.source, pages))
        self.blocks = [block for name, text in pages for block in readme_blocks(text, name)]
        for block in self.blocks:
            first = block["body"].splitlines()[0] if block["body"].strip() else ""
            self.record(f"{block['page']}:{block['line']} {block['tag'] or '(no tag)'} {first[:60]!r}",
                        lambda block=block: self.example(block))
        self.record("the parameter-file examples' pictures", self.check_corrected_pictures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--replay")
    parser.add_argument("--recording")
    parser.add_argument("--links-only", action="store_true", help="check the links, run no example")
    parser.add_argument("--update-report", action="store_true",
                        help="copy the report the README's example makes to docs/report.png")
    arguments = parser.parse_args()
    pages = documentation_pages(arguments.source)
    if arguments.links_only:
        count, broken = broken_links(arguments.source, pages)
        print("\n".join(broken + [f"{count - len(broken)} of {count} links resolve"]))
        return 1 if broken else 0
    if not arguments.replay or not arguments.recording:
        parser.error("--replay and --recording are needed to run the examples")
    # CTest ends a test that runs too long with SIGTERM: the temporary folder still goes.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"stopped by signal {number}"))
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tarvo_readme_") as scratch:
        examples = ReadmeExamples(arguments, scratch)
        examples.run(pages)
    results = examples.results
    print(f"README and docs/ examples took {time.monotonic() - started:.0f} s")
    print(f"docs: {results.count('ok')} passed, {results.count('FAILED')} failed, {results.count('skipped')} skipped")
    return 1 if "FAILED" in results else 0


if __name__ == "__main__":
    sys.exit(main())
