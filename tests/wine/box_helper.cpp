// Finds the bootstrapper's error box, writes down what it shows and, when
// asked, presses its OK button; or writes down every dialog up at the moment,
// whatever its title, for the report of a run that did not end.
//
// A message box is a dialog of class "#32770" whose text sits in a static
// control and whose buttons are button controls; reading them through the
// window tree works with any Wine graphics driver, the null driver included,
// where nothing can be seen or clicked from outside.
//
// usage: box_helper.exe <record-file> <press|leave> [timeout-ms]
//        box_helper.exe <record-file> list
// The record (UTF-16LE) has one line per item: "title=..." first, then, in
// the order of the window tree, "text=..." for each visible static control
// with text and "button=..." for each visible button; with list, the same
// for each visible dialog in turn, without waiting for one.
// Exit code: 0 when the box was found (with list: at least one dialog); 3
// when it did not appear in time (with list: none was up); 2 when the
// arguments are wrong or the record cannot be written.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t BOX_TITLE[] = L"Quillmarsh Setup";
static const wchar_t DIALOG_CLASS[] = L"#32770";
static const DWORD POLL_INTERVAL_MS = 50;
static const DWORD DEFAULT_TIMEOUT_MS = 30000;
static const int TEXT_CAPACITY = 1024;

// One "key=value" line, written as raw UTF-16 code units.
static void write_line(FILE* out, const wchar_t* key, const wchar_t* value) {
    wchar_t line[TEXT_CAPACITY + 16];
    int units = swprintf(line, TEXT_CAPACITY + 16, L"%ls=%ls\n", key, value);
    if (units > 0) fwrite(line, sizeof(wchar_t), units, out);
}

static BOOL CALLBACK record_child(HWND child, LPARAM context) {
    FILE* out = reinterpret_cast<FILE*>(context);
    wchar_t class_name[64];
    wchar_t text[TEXT_CAPACITY];
    // Wine's box template holds every possible button and hides the unused
    // ones instead of destroying them.
    bool visible = GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE;
    if (!visible || !GetClassNameW(child, class_name, 64)) return TRUE;
    int length = GetWindowTextW(child, text, TEXT_CAPACITY);
    const wchar_t* kind = nullptr;
    if (_wcsicmp(class_name, L"Static") == 0 && length > 0) kind = L"text";
    if (_wcsicmp(class_name, L"Button") == 0) kind = L"button";
    if (kind) write_line(out, kind, text);
    return TRUE;
}

static void record_box(FILE* out, HWND box) {
    wchar_t title[TEXT_CAPACITY];
    GetWindowTextW(box, title, TEXT_CAPACITY);
    write_line(out, L"title", title);
    EnumChildWindows(box, record_child, reinterpret_cast<LPARAM>(out));
}

struct Listing {
    FILE* out;
    int dialogs;
};

static BOOL CALLBACK record_dialog(HWND window, LPARAM context) {
    Listing* listing = reinterpret_cast<Listing*>(context);
    wchar_t class_name[64];
    if (!IsWindowVisible(window) || !GetClassNameW(window, class_name, 64) ||
        wcscmp(class_name, DIALOG_CLASS) != 0) {
        return TRUE;
    }
    record_box(listing->out, window);
    ++listing->dialogs;
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    if (wcscmp(argv[2], L"list") == 0) {
        FILE* out = _wfopen(argv[1], L"wb");
        if (!out) return 2;
        Listing listing = {out, 0};
        EnumWindows(record_dialog, reinterpret_cast<LPARAM>(&listing));
        fclose(out);
        return listing.dialogs > 0 ? 0 : 3;
    }
    bool press = wcscmp(argv[2], L"press") == 0;
    DWORD timeout = argc > 3 ? wcstoul(argv[3], nullptr, 10) : DEFAULT_TIMEOUT_MS;

    HWND box = nullptr;
    // The dialog exists a moment before it is shown and its controls set up.
    for (DWORD waited = 0; !box && waited <= timeout; waited += POLL_INTERVAL_MS) {
        box = FindWindowW(DIALOG_CLASS, BOX_TITLE);
        if (box && !IsWindowVisible(box)) box = nullptr;
        if (!box) Sleep(POLL_INTERVAL_MS);
    }
    if (!box) return 3;

    FILE* out = _wfopen(argv[1], L"wb");
    if (!out) return 2;
    record_box(out, box);
    fclose(out);

    if (press) PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}
