// A Qt application without a display for a suite (Qt Quick items draw in software).
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>

class OffscreenApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    static int argc = 1;
    static char name[] = "offscreen_test";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }

  static inline QGuiApplication* app = nullptr;
};
