// The main of the test programs that need no application object of their own.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return k5test::runAllTests();
}
