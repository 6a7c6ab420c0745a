#!/usr/bin/python3
"""Writes the parameter files of the working directory as a ROS camera_info.yaml.

Usage: to_camera_info.py WIDTH HEIGHT [CAMERA_NAME]
       to_camera_info.py --from-report PREFIX.yaml [CAMERA_NAME]

Reads Tarvo_Intrinsics.xml (the 3 x 3 camera matrix) and Tarvo_Distortion.xml from the working
directory and writes camera_info.yaml there, in the layout that ROS's camera calibration parsers
read: the image size, the camera name ("camera" when none is given), the camera matrix, the
distortion model with its coefficients, the identity as rectification matrix and the camera matrix with a zero fourth
column as projection matrix (one camera, no stereo pair). The distortion file's node says the
model: Tarvo_Distortion holds 5 x 1 coefficients k1 k2 p1 p2 k3 (ROS's plumb_bob) or 8 x 1
ones k1 k2 p1 p2 k3 k4 k5 k6 (rational_polynomial); Tarvo_Fisheye_Distortion holds the fisheye
model's 4 x 1 k1 k2 k3 k4 (equidistant). WIDTH and HEIGHT are the size of the
frames the camera delivered during the calibration: the parameter files do not hold it, and a
calibration holds for that size alone.

With --from-report, the size comes from the report that TarvoCam_Replay --report PREFIX wrote
beside the parameter files (PREFIX.yaml, its image_width and image_height). The report must say
that the calibration was written, and its focal length, principal point and distortion must be
those of the parameter files: a report of another run is refused rather than trusted.

Any failure ends with one line on standard error and exit status 1, and leaves the working
directory as it was: the file is written under a hidden name and renamed when complete.
Runs with Debian's /usr/bin/python3 and its packages python3-opencv and python3-yaml.
"""

import contextlib
import math
import os
import re
import sys
import tempfile
import xml.etree.ElementTree

PROGRAM = "to_camera_info.py"
USAGE = f"usage: {PROGRAM} WIDTH HEIGHT [CAMERA_NAME] or {PROGRAM} --from-report PREFIX.yaml [CAMERA_NAME]"
OUTPUT = "camera_info.yaml"
DEFAULT_NAME = "camera"
# ROS keeps the image size in 32-bit fields.
LARGEST_SIZE = 2**31 - 1


class Refused(Exception):
    """A reason to write nothing, as the one line the program ends with."""


def import_modules():
    try:
        import cv2
        import yaml
    except ImportError as missing:
        raise Refused(f"{sys.executable} has no {missing.name} module: install Debian's python3-opencv and "
                      "python3-yaml, and run this script with /usr/bin/python3") from None
    # OpenCV reports a file it cannot open on standard error too; the line this program ends
    # with says it once.
    cv2.setLogLevel(0)
    return cv2, yaml


def pixels(what, text):
    if not re.fullmatch(r"[0-9]+", text) or not 0 < int(text) <= LARGEST_SIZE:
        raise Refused(f"{what} must be a positive whole number of pixels, not {text!r}")
    return int(text)


def parse_arguments(arguments):
    """(width, height, name, report): the size given on the command line and no report, or no
    size and the report's path."""
    if len(arguments) not in (2, 3):
        raise Refused(f"{USAGE} (the size in pixels of the frames the camera delivered during the calibration)")
    name = arguments[2] if len(arguments) == 3 else DEFAULT_NAME
    if not name.strip():
        raise Refused("CAMERA_NAME must not be empty")
    if arguments[0] == "--from-report":
        if not arguments[1]:
            raise Refused("--from-report needs the report's PREFIX.yaml")
        return None, None, name, arguments[1]
    width, height = pixels("WIDTH", arguments[0]), pixels("HEIGHT", arguments[1])
    return width, height, name, None


# How far the report's double-precision figures may lie from the single-precision parameter
# files and still be the same calibration: a few units in the last place of a float.
SAME_CALIBRATION = 1e-6


def read_report(cv2, path, camera_matrix, distortion):
    """The frame size of the calibration report `path`, checked to be the report of the
    calibration that the parameter files hold."""
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    try:
        storage = cv2.FileStorage(path, cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_FORMAT_YAML)
        opened = storage.isOpened()
    except (cv2.error, SystemError):
        opened = False
    if not opened:
        raise Refused(f"{path} is no calibration report: OpenCV cannot read it as YAML")

    def number(key, index=None):
        node = storage.getNode(key)
        if index is not None:
            node = node.at(index) if node.isSeq() and index < node.size() else None
        if node is None or not node.isReal() and not node.isInt():
            raise Refused(f"{path} is no calibration report of TarvoCam_Replay: it has no number {key}")
        return node.real()

    verdict = storage.getNode("verdict").string() if storage.getNode("verdict").isString() else ""
    if verdict != "written":
        what = f"says the calibration was {verdict}" if verdict else "has no verdict"
        raise Refused(f"{path} {what}: only a report whose calibration was written belongs to parameter files")
    width, height = number("image_width"), number("image_height")
    if not all(value == int(value) and 0 < value <= LARGEST_SIZE for value in (width, height)):
        raise Refused(f"{path} holds no frame size in pixels: {width} x {height}")
    coefficients = [row[0] for row in distortion]
    if storage.getNode("distortion").size() != len(coefficients):
        raise Refused(f"{path} is the report of another calibration than the parameter files here: it has "
                      f"{storage.getNode('distortion').size()} distortion coefficients, they have {len(coefficients)}")
    report = [number("focal_length"), number("principal_point", 0), number("principal_point", 1)]
    report += [number("distortion", i) for i in range(len(coefficients))]
    files = [camera_matrix[0][0], camera_matrix[0][2], camera_matrix[1][2]] + coefficients
    names = ["focal length", "cx", "cy"] + [f"distortion coefficient {i + 1}" for i in range(len(coefficients))]
    for name, of_report, of_files in zip(names, report, files):
        if abs(of_report - of_files) > SAME_CALIBRATION * max(1.0, abs(of_report)):
            raise Refused(f"{path} is the report of another calibration than the parameter files here: its {name} "
                          f"is {of_report:.9g}, theirs {of_files:.9g}")
    return int(width), int(height)


# The distortion file's node names and the ROS distortion model of each shape they may hold. A
# file holds one of the two nodes; the first that it holds is read.
DISTORTION_MODELS = {
    "Tarvo_Distortion": {(5, 1): "plumb_bob", (8, 1): "rational_polynomial"},
    "Tarvo_Fisheye_Distortion": {(4, 1): "equidistant"},
}


def read_matrix(cv2, path, shapes_by_node):
    """The matrix of the parameter file `path` as rows of Python floats, with its node's name and
    shape, checked for finite values. The node is the first name of `shapes_by_node` that the
    file holds; its shape must be one of that name's."""
    try:
        with open(path, "rb") as stream:
            content = stream.read()
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    # OpenCV 4.6's XML reader crashes on some files that are not well-formed (one cut off inside
    # a tag, say), so the file must be well-formed XML before it gets there.
    try:
        xml.etree.ElementTree.fromstring(content)
    except xml.etree.ElementTree.ParseError as error:
        raise Refused(f"{path} is no parameter file: it is not well-formed XML ({error})") from None
    node_names = list(shapes_by_node)
    node_name = node_names[0]
    try:
        # The storage stays in a variable while its node is read: reading a node of a storage
        # that is already gone fails (OpenCV 4.6).
        storage = cv2.FileStorage(path, cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_FORMAT_XML)
        matrix = None
        if storage.isOpened():
            for name in node_names:
                node = storage.getNode(name)
                if node is not None and node.isMap():
                    node_name, matrix = name, node.mat()
                    break
    except (cv2.error, SystemError) as error:
        # A storage that fails to open is raised as a SystemError around OpenCV's error.
        cause = error.__cause__ if isinstance(error.__cause__, cv2.error) else error
        reason = str(cause).strip().splitlines()[-1] if str(cause).strip() else type(cause).__name__
        reason = re.sub(r"^OpenCV\([^)]*\) \S+: error: ", "", reason)
        raise Refused(f"{path} is no parameter file: OpenCV cannot read it ({reason})") from None
    if matrix is None:
        raise Refused(f"{path} is no parameter file: it holds no matrix named {' or '.join(node_names)}")
    shapes = shapes_by_node[node_name]
    if matrix.ndim != 2 or matrix.shape not in shapes:
        shape = " x ".join(str(extent) for extent in matrix.shape)
        expected = " or ".join(f"{rows} x {cols}" for rows, cols in shapes)
        raise Refused(f"{path} holds a {shape} matrix under {node_name}, but a {expected} one belongs there")
    values = [[float(value) for value in row] for row in matrix]
    if not all(math.isfinite(value) for row in values for value in row):
        raise Refused(f"{path} holds a value that is not a finite number: {values}")
    return values, node_name, matrix.shape


def camera_info(width, height, name, camera_matrix, distortion_model, distortion):
    fx, skew, cx = camera_matrix[0]
    _, fy, cy = camera_matrix[1]
    if not (fx > 0 and fy > 0 and camera_matrix[1][0] == 0 and camera_matrix[2] == [0.0, 0.0, 1.0]):
        raise Refused(f"Tarvo_Intrinsics.xml holds no camera matrix (fx 0 cx / 0 fy cy / 0 0 1 with positive "
                      f"focal lengths): {camera_matrix}")

    def matrix(rows, cols, data):
        return {"rows": rows, "cols": cols, "data": data}

    return {
        "image_width": width,
        "image_height": height,
        "camera_name": name,
        "camera_matrix": matrix(3, 3, [value for row in camera_matrix for value in row]),
        "distortion_model": distortion_model,
        "distortion_coefficients": matrix(1, len(distortion), [row[0] for row in distortion]),
        "rectification_matrix": matrix(3, 3, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]),
        "projection_matrix": matrix(3, 4, [fx, skew, cx, 0.0, 0.0, fy, cy, 0.0, 0.0, 0.0, 1.0, 0.0]),
    }


def write_atomically(path, text):
    """Writes `text` to a hidden file beside `path`, syncs it and renames it to `path`: `path`
    is either the old file or the complete new one, and a failure removes the hidden file."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        descriptor, hidden = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=folder)
    except OSError as error:
        raise Refused(f"cannot write {path}: {error.strerror}") from None
    try:
        try:
            # mkstemp makes the file readable by its owner alone; the file gets the modes a new
            # file gets.
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(descriptor, 0o666 & ~umask)
            with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
                descriptor = None
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(hidden, path)
        except OSError as error:
            raise Refused(f"cannot write {path}: {error.strerror}") from None
    except BaseException:
        if descriptor is not None:
            os.close(descriptor)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(hidden)
        raise
    # The rename is done; syncing the folder makes it last through a power loss, where the
    # file system can.
    try:
        directory = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    except OSError:
        pass


def main(arguments):
    if arguments in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    try:
        width, height, name, report = parse_arguments(arguments)
        cv2, yaml = import_modules()
        camera_matrix, _, _ = read_matrix(cv2, "Tarvo_Intrinsics.xml", {"Tarvo_Intrinsics": [(3, 3)]})
        distortion, node, shape = read_matrix(
            cv2, "Tarvo_Distortion.xml", {node: list(models) for node, models in DISTORTION_MODELS.items()})
        if report is not None:
            width, height = read_report(cv2, report, camera_matrix, distortion)
        info = camera_info(width, height, name, camera_matrix, DISTORTION_MODELS[node][shape], distortion)
        # Block style for the maps, flow style for the lists of numbers, keys in ROS's order.
        text = yaml.safe_dump(info, sort_keys=False, default_flow_style=None, width=1000)
        write_atomically(OUTPUT, text)
    except Refused as reason:
        print(f"{PROGRAM}: {reason}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
