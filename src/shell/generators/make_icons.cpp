// Build-time tool: scales the emblem to the hicolor theme's sizes.
//
// usage: make_icons SOURCE.png OUT_DIR NAME
// writes OUT_DIR/hicolor/<N>x<N>/apps/NAME.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

// Loads one picture and writes a square PNG of it for each size in a fixed list, scaling every one
// from the full source so that the loss of one scaling never carries into the next. Wrong
// arguments end with status 2; a failed load, scaling or save ends with 1 and leaves the icons
// already written in place.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: make_icons SOURCE.png OUT_DIR NAME\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (source == nullptr) {
    std::fprintf(stderr, "make_icons: %s\n", error->message);
    return 1;
  }
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string folder = std::string(argv[2]) + "/hicolor/" + std::to_string(size) + "x" +
                               std::to_string(size) + "/apps";
    g_mkdir_with_parents(folder.c_str(), 0755);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    const std::string file = folder + "/" + argv[3] + ".png";
    // A failed scaling leaves error null, since only the save fills it; the message then falls
    // back to "cannot scale".
    if (scaled == nullptr || !gdk_pixbuf_save(scaled, file.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "make_icons: %s: %s\n", file.c_str(),
                   error != nullptr ? error->message : "cannot scale");
      return 1;
    }
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return 0;
}
