#!/usr/bin/python3
"""Tests of scripts/to_camera_info.py, which writes the parameter files as a ROS camera_info.yaml.

ReadBackByRos: the written file read back with ROS's own parser (camera_calibration_parsers,
Debian's python3-camera-calibration-parsers) gives the camera name, the size and the very
numbers of the parameter files. Refusals: every input the script refuses ends with exit
status 1 and one line on standard error, and leaves the folder exactly as it was. FromReport:
--from-report takes the size from the calibration report of the parameter files.

Usage: to_camera_info_test.py [ReadBackByRos | Refusals | FromReport]
Run with Debian's /usr/bin/python3 (python3-opencv). Asked for ReadBackByRos alone where ROS's
parser cannot be imported, it says so and ends with status 77, which CTest counts as skipped.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy

try:
    import camera_calibration_parsers
    ROS_MISSING = None
except ImportError as missing:
    camera_calibration_parsers = None
    ROS_MISSING = (f"ROS's camera_calibration_parsers cannot be imported ({missing}): install Debian's "
                   "python3-camera-calibration-parsers to check camera_info.yaml with ROS's own parser")

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "to_camera_info.py")
SKIP_STATUS = 77

# Single precision, as the program writes them; none of the numbers is a short decimal, so a
# value rounded on its way to the YAML file shows.
CAMERA_MATRIX = numpy.array([[554.4721, 0, 321.0917], [0, 554.4721, 238.3307], [0, 0, 1]], numpy.float32)
DISTORTION = numpy.array([[-0.4117], [0.2239], [0.0013], [-0.00071], [-0.0813]], numpy.float32)


def write_matrix(folder, file_name, node_name, matrix):
    storage = cv2.FileStorage(os.path.join(folder, file_name), cv2.FILE_STORAGE_WRITE)
    storage.write(node_name, matrix)
    storage.release()


# The rational model's eight coefficients and the fisheye model's four, each under its node.
RATIONAL = numpy.array([[-0.4117], [0.2239], [0.0013], [-0.00071], [-0.0813], [0.1113], [0.0307], [-0.0091]],
                       numpy.float32)
FISHEYE = numpy.array([[0.0417], [-0.0123], [0.0031], [-0.00047]], numpy.float32)
DISTORTION_NODES = {"plumb_bob": "Tarvo_Distortion", "rational_polynomial": "Tarvo_Distortion",
                    "equidistant": "Tarvo_Fisheye_Distortion"}


def write_parameter_files(folder, camera_matrix=CAMERA_MATRIX, distortion=DISTORTION, node="Tarvo_Distortion"):
    write_matrix(folder, "Tarvo_Intrinsics.xml", "Tarvo_Intrinsics", camera_matrix)
    write_matrix(folder, "Tarvo_Distortion.xml", node, distortion)


def write_report(folder, name="report.yaml", verdict="written", size=(800, 600), camera_matrix=CAMERA_MATRIX,
                 distortion=DISTORTION):
    """A calibration report as TarvoCam_Replay --report writes it, as far as the script reads
    it: the verdict, the frame size and the figures of the calibration, in double precision."""
    storage = cv2.FileStorage(os.path.join(folder, name), cv2.FILE_STORAGE_WRITE | cv2.FILE_STORAGE_FORMAT_YAML)
    storage.write("verdict", verdict)
    storage.write("image_width", size[0])
    storage.write("image_height", size[1])
    storage.write("focal_length", float(camera_matrix[0, 0]))
    storage.startWriteStruct("principal_point", cv2.FILE_NODE_SEQ)
    for value in (camera_matrix[0, 2], camera_matrix[1, 2]):
        storage.write("", float(value))
    storage.endWriteStruct()
    storage.startWriteStruct("distortion", cv2.FILE_NODE_SEQ)
    for value in distortion.ravel():
        storage.write("", float(value))
    storage.endWriteStruct()
    storage.release()


def convert(folder, *arguments):
    return subprocess.run([SCRIPT, *arguments], cwd=folder, capture_output=True, text=True, timeout=60)


def folder_state(folder):
    """Every entry of `folder`, hidden ones too, with the content of the files."""
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            state[name] = "(folder)"
        else:
            with open(path, "rb") as stream:
                state[name] = stream.read()
    return state


class Folder(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="tarvo_camera_info_")
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name


@unittest.skipIf(ROS_MISSING, ROS_MISSING)
class ReadBackByRos(Folder):
    def read_back(self):
        read = camera_calibration_parsers.readCalibration(os.path.join(self.folder, "camera_info.yaml"))
        self.assertIsNotNone(read, "ROS's parser refused camera_info.yaml")
        return read

    def check_numbers(self, info, model="plumb_bob", distortion=DISTORTION):
        # The single-precision values widened to double, exactly: nothing is rounded on the way.
        camera = [float(value) for value in CAMERA_MATRIX.ravel()]
        self.assertEqual(list(info.K), camera)
        self.assertEqual(info.distortion_model, model)
        self.assertEqual(list(info.D), [float(value) for value in distortion.ravel()])
        self.assertEqual(list(info.R), [1, 0, 0, 0, 1, 0, 0, 0, 1])
        self.assertEqual(list(info.P), camera[0:3] + [0] + camera[3:6] + [0] + camera[6:9] + [0])

    def test_default_name(self):
        write_parameter_files(self.folder)
        done = convert(self.folder, "640", "480")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        name, info = self.read_back()
        self.assertEqual((name, info.width, info.height), ("camera", 640, 480))
        self.check_numbers(info)

    def test_rational_and_fisheye_models(self):
        # The node and the matrix's shape say the model: eight coefficients under
        # Tarvo_Distortion, four under Tarvo_Fisheye_Distortion.
        for model, distortion in (("rational_polynomial", RATIONAL), ("equidistant", FISHEYE)):
            with self.subTest(model):
                write_parameter_files(self.folder, distortion=distortion, node=DISTORTION_NODES[model])
                done = convert(self.folder, "640", "480")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                _, info = self.read_back()
                self.check_numbers(info, model, distortion)

    def test_named_camera_replaces_an_old_file(self):
        # A name that YAML must quote (a colon, a comment sign, a number), and an old
        # camera_info.yaml of another camera that the new one replaces.
        write_parameter_files(self.folder)
        with open(os.path.join(self.folder, "camera_info.yaml"), "w") as old:
            old.write("image_width: 320\nimage_height: 240\ncamera_name: old\n")
        name_given = "left: 2 #front"
        done = convert(self.folder, "1280", "720", name_given)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        name, info = self.read_back()
        self.assertEqual((name, info.width, info.height), (name_given, 1280, 720))
        self.check_numbers(info)
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["Tarvo_Distortion.xml", "Tarvo_Intrinsics.xml", "camera_info.yaml"])


# A file cut off inside a tag, as a full disk or a copy that stopped leaves it.
TRUNCATED_XML = '<?xml version="1.0"?>\n<opencv_storage>\n<Tarvo_Intrinsics type_id='

SHORT_DATA_XML = ('<?xml version="1.0"?>\n<opencv_storage>\n<Tarvo_Distortion type_id="opencv-matrix">\n'
                  '  <rows>5</rows>\n  <cols>1</cols>\n  <dt>f</dt>\n  <data>\n    -0.4 0.2 0.</data></Tarvo_Distortion>\n'
                  '</opencv_storage>\n')


def replace_file(name, content):
    def setup(folder):
        write_parameter_files(folder)
        with open(os.path.join(folder, name), "w") as stream:
            stream.write(content)
    return setup


def remove_file(name):
    def setup(folder):
        write_parameter_files(folder)
        os.remove(os.path.join(folder, name))
    return setup


def with_matrices(camera_matrix=CAMERA_MATRIX, distortion=DISTORTION):
    return lambda folder: write_parameter_files(folder, camera_matrix, distortion)


def with_changed(matrix, element, value):
    """Parameter files in which one element of `matrix` (CAMERA_MATRIX or DISTORTION) is `value`."""
    changed = matrix.copy()
    changed[element] = value
    if matrix is CAMERA_MATRIX:
        return with_matrices(camera_matrix=changed)
    return with_matrices(distortion=changed)


def with_matrix_named(file_name, node_name, matrix):
    def setup(folder):
        write_parameter_files(folder)
        write_matrix(folder, file_name, node_name, matrix)
    return setup


def good_files(folder):
    write_parameter_files(folder)


def old_file_and_bad_distortion(folder):
    write_parameter_files(folder, distortion=DISTORTION.reshape(1, 5))
    with open(os.path.join(folder, "camera_info.yaml"), "w") as old:
        old.write("camera_name: the old one, kept\n")


def camera_info_is_a_folder(folder):
    write_parameter_files(folder)
    os.mkdir(os.path.join(folder, "camera_info.yaml"))


def files_and_report(**report):
    def setup(folder):
        write_parameter_files(folder)
        write_report(folder, **report)
    return setup


def files_and_report_text(text):
    def setup(folder):
        write_parameter_files(folder)
        with open(os.path.join(folder, "report.yaml"), "w") as stream:
            stream.write(text)
    return setup


# (what, set-up of the folder, arguments, words of the line on standard error)
REFUSALS = [
    ("no arguments", good_files, [], "usage: to_camera_info.py WIDTH HEIGHT [CAMERA_NAME]"),
    ("no height", good_files, ["640"], "usage:"),
    ("one argument too many", good_files, ["640", "480", "camera", "extra"], "usage:"),
    ("zero width", good_files, ["0", "480"], "WIDTH must be a positive whole number of pixels, not '0'"),
    ("negative width", good_files, ["-3", "480"], "WIDTH must be a positive whole number"),
    ("width not a number", good_files, ["abc", "480"], "not 'abc'"),
    ("fractional height", good_files, ["640", "480.5"], "HEIGHT must be a positive whole number"),
    ("empty height", good_files, ["640", ""], "HEIGHT must be"),
    ("height beyond 32 bits", good_files, ["640", "4294967776"], "HEIGHT must be"),
    ("empty camera name", good_files, ["640", "480", ""], "CAMERA_NAME must not be empty"),
    ("no camera matrix file", remove_file("Tarvo_Intrinsics.xml"), ["640", "480"],
     "cannot read Tarvo_Intrinsics.xml: No such file or directory"),
    ("no distortion file", remove_file("Tarvo_Distortion.xml"), ["640", "480"],
     "cannot read Tarvo_Distortion.xml: No such file or directory"),
    # OpenCV 4.6's XML reader crashes (a segmentation fault) on this one.
    ("truncated file", replace_file("Tarvo_Intrinsics.xml", TRUNCATED_XML), ["640", "480"],
     "Tarvo_Intrinsics.xml is no parameter file: it is not well-formed XML"),
    ("empty file", replace_file("Tarvo_Distortion.xml", ""), ["640", "480"], "Tarvo_Distortion.xml is no parameter file"),
    ("XML but no file storage", replace_file("Tarvo_Intrinsics.xml", '<?xml version="1.0"?>\n<camera/>\n'),
     ["640", "480"], "Tarvo_Intrinsics.xml is no parameter file: OpenCV cannot read it"),
    ("fewer numbers than rows x cols", replace_file("Tarvo_Distortion.xml", SHORT_DATA_XML), ["640", "480"],
     "Tarvo_Distortion.xml is no parameter file: OpenCV cannot read it"),
    ("matrix of another name", with_matrix_named("Tarvo_Intrinsics.xml", "K", CAMERA_MATRIX), ["640", "480"],
     "Tarvo_Intrinsics.xml is no parameter file: it holds no matrix named Tarvo_Intrinsics"),
    ("distortion of another name", with_matrix_named("Tarvo_Distortion.xml", "D", DISTORTION), ["640", "480"],
     "it holds no matrix named Tarvo_Distortion or Tarvo_Fisheye_Distortion"),
    ("distortion as a row", with_matrices(distortion=DISTORTION.reshape(1, 5)), ["640", "480"],
     "Tarvo_Distortion.xml holds a 1 x 5 matrix under Tarvo_Distortion, but a 5 x 1 or 8 x 1 one belongs there"),
    # Four coefficients under the node of five would be taken for k1 k2 p1 p2.
    ("four coefficients", with_matrices(distortion=DISTORTION[:4]), ["640", "480"],
     "holds a 4 x 1 matrix under Tarvo_Distortion"),
    ("five fisheye coefficients", with_matrix_named("Tarvo_Distortion.xml", "Tarvo_Fisheye_Distortion", DISTORTION),
     ["640", "480"], "holds a 5 x 1 matrix under Tarvo_Fisheye_Distortion, but a 4 x 1 one belongs there"),
    ("camera matrix of two channels", with_matrices(camera_matrix=numpy.dstack([CAMERA_MATRIX, CAMERA_MATRIX])),
     ["640", "480"], "holds a 3 x 3 x 2 matrix"),
    ("NaN coefficient", with_changed(DISTORTION, (1, 0), numpy.nan), ["640", "480"], "Tarvo_Distortion.xml holds a value that is not a finite number"),
    ("infinite focal length", with_changed(CAMERA_MATRIX, (0, 0), numpy.inf), ["640", "480"], "not a finite number"),
    ("zero focal length", with_changed(CAMERA_MATRIX, (1, 1), 0), ["640", "480"], "Tarvo_Intrinsics.xml holds no camera matrix"),
    ("last row not 0 0 1", with_changed(CAMERA_MATRIX, (2, 2), 2), ["640", "480"], "holds no camera matrix"),
    ("an old camera_info.yaml stays", old_file_and_bad_distortion, ["640", "480"], "holds a 1 x 5 matrix"),
    ("camera_info.yaml cannot be replaced", camera_info_is_a_folder, ["640", "480"],
     "cannot write camera_info.yaml: Is a directory"),
    ("no report", good_files, ["--from-report", "report.yaml"], "cannot read report.yaml: No such file or directory"),
    ("--from-report without a file", good_files, ["--from-report", ""], "--from-report needs the report's PREFIX.yaml"),
    ("report and size", files_and_report(), ["--from-report", "report.yaml", "camera", "640"], "usage:"),
    ("report not YAML", files_and_report_text("size: [640\n"), ["--from-report", "report.yaml"],
     "report.yaml is no calibration report: OpenCV cannot read it as YAML"),
    ("report of a refused calibration", files_and_report(verdict="refused"), ["--from-report", "report.yaml"],
     "report.yaml says the calibration was refused"),
    ("report without a size", files_and_report_text("%YAML:1.0\n---\nverdict: written\n"),
     ["--from-report", "report.yaml"], "it has no number image_width"),
    ("report of another calibration", files_and_report(camera_matrix=CAMERA_MATRIX * 1.01),
     ["--from-report", "report.yaml"], "report.yaml is the report of another calibration than the parameter files"),
    ("report of other distortion", files_and_report(distortion=DISTORTION * 0.5), ["--from-report", "report.yaml"],
     "its distortion coefficient 1 is"),
]


class Refusals(Folder):
    def test_refusals(self):
        for what, setup, arguments, words in REFUSALS:
            with self.subTest(what):
                for name in os.listdir(self.folder):
                    path = os.path.join(self.folder, name)
                    os.rmdir(path) if os.path.isdir(path) else os.remove(path)
                setup(self.folder)
                before = folder_state(self.folder)
                done = convert(self.folder, *arguments)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertRegex(done.stderr, r"\Ato_camera_info\.py: [^\n]+\n\Z", "one line on standard error")
                self.assertIn(words, done.stderr)
                self.assertEqual(folder_state(self.folder), before, "the folder changed")


class FromReport(Folder):
    def test_takes_the_size_of_the_report(self):
        import yaml
        write_parameter_files(self.folder)
        write_report(self.folder, name="run 2.yaml", size=(1280, 720))
        done = convert(self.folder, "--from-report", "run 2.yaml", "front")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with open(os.path.join(self.folder, "camera_info.yaml")) as stream:
            info = yaml.safe_load(stream)
        self.assertEqual((info["image_width"], info["image_height"], info["camera_name"]), (1280, 720, "front"))
        self.assertEqual(info["camera_matrix"]["data"], [float(value) for value in CAMERA_MATRIX.ravel()])


if __name__ == "__main__":
    if sys.argv[1:] == ["ReadBackByRos"] and ROS_MISSING:
        print(f"Skipped: {ROS_MISSING}")
        sys.exit(SKIP_STATUS)
    unittest.main()
