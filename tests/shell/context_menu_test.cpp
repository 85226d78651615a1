// What a release build leaves in the page's context menu.
#include <gtest/gtest.h>

#include "shell/window_shell.h"

namespace norwen::shell {
namespace {

// The table puts one question per row to keep_in_release_menu, which judges an action by its value
// alone. Plain copying stays while copying a link's address goes, so the two copy actions must not
// be treated as one group. Custom items are dropped as well, so an action does not stay merely
// because it neither navigates nor inspects.
TEST(ReleaseContextMenu, KeepsEditingDropsNavigationAndInspection) {
  const struct {
    WebKitContextMenuAction action;
    bool kept;
  } cases[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, true},
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, true},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, true},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_STOP, false},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on, so one run reports every wrong row; the action prints as its
    // number, since rows carry no name.
    EXPECT_EQ(keep_in_release_menu(c.action), c.kept) << c.action;
  }
}

}  // namespace
}  // namespace norwen::shell
