#!/usr/bin/python3
"""A failure outside quiet mode, on an X display (ctest runs this under xvfb-run).

The payload holds no installer, so the launch fails after extraction. The
setup must show one modal box titled "Quillmarsh Setup" with the text
"Could not launch Quillmarsh installer." and an OK button alone, while the
extracted tree is still on disk; once the box is dismissed with Return, the
tree is removed and the process ends with exit code 1.

xdotool finds and dismisses the box as a user would; box_helper.exe reads its
title, text and buttons through the window tree, which xdotool cannot. A
picture of the screen around the box is left in the test's work folder
(error-box.png).
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

TITLE = "Quillmarsh Setup"
MESSAGE = "Could not launch Quillmarsh installer."
# Polling limits: guards against a box that never comes or never goes.
APPEAR_LIMIT_SECONDS = 60
DISMISS_LIMIT_SECONDS = 20
DISMISS_ATTEMPTS = 3
SCREENSHOT_MARGIN = 24  # pixels around the box


def box_geometry(display, window):
    _, output = wine_harness.x_tool(display, "xdotool", "getwindowgeometry", "--shell", window)
    fields = dict(line.split("=", 1) for line in output.splitlines() if "=" in line)
    return {key: int(fields[key]) for key in ("X", "Y", "WIDTH", "HEIGHT")}


def screenshot(display, geometry, path):
    x = max(0, geometry["X"] - SCREENSHOT_MARGIN)
    y = max(0, geometry["Y"] - SCREENSHOT_MARGIN)
    width = geometry["WIDTH"] + 2 * SCREENSHOT_MARGIN
    height = geometry["HEIGHT"] + 2 * SCREENSHOT_MARGIN
    wine_harness.x_tool(display, "import", "-window", "root", "-crop",
                        f"{width}x{height}+{x}+{y}", str(path))


class ErrorBoxTest(wine_harness.SessionTest):
    needs_display = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.case = wine_harness.Case(cls.paths, "error-box")
        tar = cls.case.work / "payload.tar"
        wine_harness.write_tar_python(
            [Entry("Quillmarsh"), Entry("Quillmarsh/readme.txt", b"no installer here\n")], tar
        )
        container = cls.case.work / "payload.qmz"
        wine_harness.pack(cls.paths, tar, container)
        wine_harness.link_setup(cls.paths, container, cls.case.setup_exe)

    def read_box(self):
        """Title, texts and buttons of the box, as box_helper.exe saw them."""
        record = self.case.work / "box.txt"
        helper = wine_harness.run_box_helper(self.paths, record, "leave", self.display)
        self.assertEqual(helper.status, 0, "box_helper.exe did not find the box")
        return record.read_bytes().decode("utf-16-le").splitlines()

    def dismiss(self, window, process):
        return wine_harness.dismiss_box(self.display, window, process, DISMISS_ATTEMPTS,
                                        DISMISS_LIMIT_SECONDS)

    def test_launch_failure_shows_the_box_then_removes_the_tree(self):
        before = wine_harness.temp_tree(self.paths)
        process, exit_file = self.case.start("", self.display)
        try:
            window = wine_harness.find_window(self.display, TITLE, APPEAR_LIMIT_SECONDS,
                                              while_running=process)
            self.assertIsNotNone(window, "no window titled Quillmarsh Setup appeared")
            lines = self.read_box()
            self.assertEqual(lines[0], f"title={TITLE}")
            self.assertEqual([line for line in lines if line.startswith("text=")],
                             [f"text={MESSAGE}"])
            self.assertEqual([line for line in lines if line.startswith("button=")],
                             ["button=OK"])

            # The launch failed after extraction: the tree is still there
            # while the box waits.
            staging = wine_harness.staging_directories(self.paths)
            self.assertEqual(len(staging), 1)
            extracted = wine_harness.temp_directory(self.paths) / staging[0]
            self.assertEqual((extracted / "Quillmarsh" / "readme.txt").read_bytes(),
                             b"no installer here\n")

            screenshot(self.display, box_geometry(self.display, window),
                       self.case.work / "error-box.png")
            self.assertTrue(self.dismiss(window, process), "the box did not go away on Return")
        finally:
            if process.poll() is None:
                wine_harness.end_live_runs(self.paths)
                process.wait()

        self.assertEqual(wine_harness.read_exit_code(exit_file, process.returncode), 1)
        self.assertEqual(wine_harness.staging_directories(self.paths), [])
        self.assertEqual(wine_harness.temp_tree(self.paths), before)


if __name__ == "__main__":
    wine_harness.run_tests()
