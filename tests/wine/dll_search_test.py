#!/usr/bin/python3
"""DLLs planted beside the setup are not loaded into it (run under xvfb-run).

A copy of planted_dll.dll stands beside the program under each name that the
error-box path loads (listed with WINEDEBUG=+loaddll), and Wine is told to
prefer such native copies (WINEDLLOVERRIDES name=n,b), which it looks for in
the program's folder first unless the search is restricted. A planted copy
that is loaded leaves a marker naming itself. The setup, without a payload,
shows its error box; every marker it leaves must be one of the names that
Wine 8 loads from the program's folder by itself:

  imm32.dll    imported by Wine's own user32.dll, so loaded with the imports,
               before the entry point runs;
  ole32.dll,   loaded by Wine's common controls 6 (comctl32 from winsxs,
  msimg32.dll  brought in by the manifest) whatever the search flags say.

The control program, built like the setup with its manifest, restricts the
search as its very first act and then shows a box: it loads exactly those
three too, so they are Wine's doing and not a fault of the setup.
"""
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402

# Everything the error box brings into the process after the imports.
PLANTED = ["imm32.dll", "uxtheme.dll", "comctl32.dll", "rpcrt4.dll", "combase.dll",
           "ole32.dll", "msimg32.dll", "winex11.drv"]
LOADED_BY_WINE_ITSELF = {"imm32.dll", "ole32.dll", "msimg32.dll"}
SETUP_TITLE = "Quillmarsh Setup"
CONTROL_TITLE = "Quillmarsh DLL search control"
APPEAR_LIMIT_SECONDS = 60


class DllSearchTest(wine_harness.SessionTest):
    needs_display = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.planted_dll = pathlib.Path(wine_harness.setting("QUILLMARSH_PLANTED_DLL"))
        cls.control = pathlib.Path(wine_harness.setting("QUILLMARSH_DLL_SEARCH_CONTROL"))

    def markers_of(self, case, title, kind):
        """Runs the case's program with the planted copies beside it until
        its box shows, dismisses the box; the names of the markers left and
        whether the box showed."""
        markers = case.unix / "markers"
        markers.mkdir()
        for name in PLANTED:
            shutil.copyfile(self.planted_dll, case.unix / name)
        stems = ",".join(pathlib.Path(name).stem for name in PLANTED)
        overrides = wine_harness.prefix_variables(self.paths.prefix)["WINEDLLOVERRIDES"]
        env = wine_harness.wine_environment(self.paths, display=self.display, extra={
            "WINEDLLOVERRIDES": f"{overrides};{stems}=n,b",
            "QUILLMARSH_PLANT_MARKERS": case.windows(markers, self.paths),
        })
        process = wine_harness.start_logged(self.paths, ["wine", str(case.setup_exe)], case.name,
                                            env, cwd=case.unix, kind=kind)
        shown = False
        try:
            window = wine_harness.find_window(self.display, title, APPEAR_LIMIT_SECONDS,
                                              while_running=process)
            if window:
                shown = True
                self.assertTrue(wine_harness.dismiss_box(self.display, window, process),
                                f"the box titled {title} did not close on Return")
        finally:
            if process.poll() is None:
                wine_harness.end_live_runs(self.paths)
                process.wait()
        found = {}
        for marker in markers.iterdir():
            found[marker.name.lower()] = marker.read_bytes().decode("utf-16-le")
        for name, module in found.items():
            # Each marker names the copy it came from: the program's folder.
            self.assertEqual(module.lower(),
                             (case.windows(case.unix, self.paths) + "\\" + name).lower())
        return set(found), shown

    def test_control_shows_what_wine_loads_even_with_the_search_restricted(self):
        case = wine_harness.Case(self.paths, "dll-search-control")
        shutil.copyfile(self.control, case.setup_exe)
        loaded, shown = self.markers_of(case, CONTROL_TITLE, "wine")
        self.assertEqual(loaded, LOADED_BY_WINE_ITSELF)
        self.assertTrue(shown, "the control's box did not appear")

    def test_setup_loads_nothing_else_from_its_folder(self):
        case = wine_harness.Case(self.paths, "dll-search-setup")
        wine_harness.link_setup(self.paths, None, case.setup_exe)
        before = wine_harness.temp_tree(self.paths)
        loaded, shown = self.markers_of(case, SETUP_TITLE, "setup")
        self.assertEqual(loaded - LOADED_BY_WINE_ITSELF, set())
        self.assertTrue(shown, "the setup's error box did not appear")
        self.assertEqual(wine_harness.temp_tree(self.paths), before)


if __name__ == "__main__":
    wine_harness.run_tests()
