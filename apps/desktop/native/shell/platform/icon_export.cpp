// Writes the program's icon as PNG files DIR/SIZE/com.vantorelle.tarvo.png.

#include "platform/tray_icons.hpp"

#include <QDir>

#include <cstdio>
#include <cstdlib>

// Exits with 2 for bad usage or a size below 16, and with 1 when a folder or file cannot be
// written. Sizes are handled in order, so files written earlier stay in place.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    // atoi gives 0 for non-numeric text, so such an argument fails the size check.
    const int size = std::atoi(argv[i]);
    if (size < 16) {
      std::fprintf(stderr, "bad size %s\n", argv[i]);
      return 2;
    }
    const QString folder = dir + "/" + QString::number(size);
    const QString file = folder + "/com.vantorelle.tarvo.png";
    if (!QDir().mkpath(folder) || !tarvo::shell::app_icon_image(size).save(file, "PNG")) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
