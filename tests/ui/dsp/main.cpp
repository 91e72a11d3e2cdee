// Widget tests need one QApplication for the whole program. They run on Qt's offscreen
// platform with a screen described by K5_TEST_SCREEN (a JSON file of the offscreen
// platform), a 1920 × 1080 desktop by default.
#include <QApplication>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

int main(int argc, char** argv) {
  QByteArray screen = qgetenv("K5_TEST_SCREEN");
  if (screen.isEmpty()) screen = K5_TEST_SCREENS_DIR "/screen-1920x1080.json";
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screen);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return k5test::runAllTests();
}
