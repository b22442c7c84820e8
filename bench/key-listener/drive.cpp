// xtest_drive MOVES KEY_PRESSES: sends MOVES pointer moves and KEY_PRESSES key presses (each with
// its release) through XTest to the display in DISPLAY, and returns once the server has taken
// them all. The presses go in pairs, Control_L then "a", so that half of them start a Control
// hold that the letter spoils: the listener reads its clock for them, and nothing is summoned.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MOVES KEY_PRESSES\n", argv[0]);
    return 2;
  }
  const long moves = std::atol(argv[1]);
  const long presses = std::atol(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xtest_drive: cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "xtest_drive: the display has no XTest\n");
    return 1;
  }
  // Batches keep the request buffer short without a round trip per event.
  constexpr long kBatch = 200;
  for (long i = 0; i < moves; ++i) {
    XTestFakeMotionEvent(display, -1, 400 + static_cast<int>(i % 2), 300, CurrentTime);
    if (i % kBatch == kBatch - 1) XSync(display, False);
  }
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode letter = XKeysymToKeycode(display, XK_a);
  for (long i = 0; i + 1 < presses; i += 2) {
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, letter, True, CurrentTime);
    XTestFakeKeyEvent(display, letter, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    if (i % kBatch == kBatch - 2) XSync(display, False);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
