#!/usr/bin/python3
"""How close a ChArUco run's written model comes to the true lens.

Makes a recording of a ChArUco board reaching the picture's corners and edges through an
equidistant lens (make_synthetic_recording --board charuco:...), calibrates it with
TarvoCam_Replay --auto --report, and compares the written model with the lens the frames were
rendered with: the distance between the two projections of each pixel's true ray, at the 95th
percentile inside the boards' area (the union of the hulls of the corners found, each view's)
and over the whole picture (the pixels whose rays lie less than 87 degrees off the axis).

usage: charuco_lens_error.py BUILD_DIR FOV_DEGREES MODEL [BOARD]
"""
import math
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np


def main():
    build, fov, model = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    board_text = sys.argv[4] if len(sys.argv) > 4 else "charuco:8x6"
    work = tempfile.mkdtemp(prefix="charuco_study_")
    recording = os.path.join(work, "recording")
    subprocess.run([os.path.join(build, "make_synthetic_recording"), recording, "--lens", "equidistant", "--fov",
                    str(fov), "--board", board_text], check=True, stdout=subprocess.DEVNULL)
    run = subprocess.run([os.path.join(build, "TarvoCam_Replay"), "--auto", "--model", model, "--board", board_text,
                          "--report", "report", os.path.join(recording, "frame_%03d.png")],
                         cwd=work, capture_output=True, text=True)
    print(run.stdout.strip().splitlines()[-3:], run.stderr.strip())
    report = cv2.FileStorage(os.path.join(work, "report.yaml"), cv2.FILE_STORAGE_READ)
    print("verdict", report.getNode("verdict").string(), "coverage %.3f" % report.getNode("coverage").real())
    uncertainty = report.getNode("projection_uncertainty")
    print("corners", [uncertainty.getNode(k).string() or "%.3f" % uncertainty.getNode(k).real()
                      for k in ("top_left", "top_right", "bottom_left", "bottom_right")],
          "unreachable share %.4f" % uncertainty.getNode("unreachable_share").real())
    if run.returncode != 0:
        return 1
    truth = dict(line.split()[:2] for line in open(os.path.join(recording, "truth.txt")))
    f, cx, cy = float(truth["fx"]), float(truth["cx"]), float(truth["cy"])
    width, height = int(truth["width"]), int(truth["height"])
    intrinsics = cv2.FileStorage(os.path.join(work, "Tarvo_Intrinsics.xml"), cv2.FILE_STORAGE_READ)
    distortion = cv2.FileStorage(os.path.join(work, "Tarvo_Distortion.xml"), cv2.FILE_STORAGE_READ)
    camera = intrinsics.getFirstTopLevelNode().mat()
    coefficients = distortion.getFirstTopLevelNode().mat()

    # The boards' area: each view's corners as the finder finds them in the frames taken.
    board_type = board_text.split(":")
    columns, rows = (int(v) for v in board_type[1].lower().split("x"))
    dictionary = getattr(cv2.aruco, "DICT_" + (board_type[2] if len(board_type) > 2 else "5x5_1000").upper())
    marker = float(board_type[3]) if len(board_type) > 3 else 0.75
    board = cv2.aruco.CharucoBoard_create(columns, rows, 1.0, marker, cv2.aruco.getPredefinedDictionary(dictionary))
    area = np.zeros((height, width), np.uint8)
    for name in sorted(os.listdir(recording)):
        if not name.endswith(".png"):
            continue
        gray = cv2.imread(os.path.join(recording, name), cv2.IMREAD_GRAYSCALE)
        markers, ids, _ = cv2.aruco.detectMarkers(gray, board.dictionary)
        if ids is None:
            continue
        count, corners, _ = cv2.aruco.interpolateCornersCharuco(markers, ids, gray, board)
        if count >= 16:  # the finder's fewest posing corners
            cv2.fillConvexPoly(area, cv2.convexHull(corners.reshape(-1, 2)).astype(np.int32), 255)

    v, u = np.mgrid[0:height:2, 0:width:2]
    du, dv = u - cx, v - cy
    theta = np.hypot(du, dv) / f
    phi = np.arctan2(dv, du)
    rays = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], -1).reshape(-1, 1, 3)
    keep = (theta < math.radians(87)).reshape(-1)
    rays = rays[keep]
    zero = np.zeros(3)
    if model == "fisheye":
        projected, _ = cv2.fisheye.projectPoints(rays.astype(np.float64), zero, zero, camera.astype(np.float64),
                                                 coefficients.astype(np.float64))
    else:
        projected, _ = cv2.projectPoints(rays.astype(np.float64), zero, zero, camera.astype(np.float64),
                                         coefficients.astype(np.float64))
    pixels = np.stack([u, v], -1).reshape(-1, 2)[keep]
    error = np.linalg.norm(projected.reshape(-1, 2) - pixels, axis=1)
    inside = area[pixels[:, 1], pixels[:, 0]] > 0
    print("95th percentile: boards' area %.3f px, whole picture %.3f px (largest %.3f px)" %
          (np.percentile(error[inside], 95), np.percentile(error, 95), error.max()))
    print("work directory:", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
