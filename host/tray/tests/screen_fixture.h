// A fresh screen for each test of the menu bar's windows: the virtual desktop reset, nothing left
// queued or recorded by an earlier test, and every window closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include "host/tray/appkit.h"
#include "platform/testing/appkit.h"
#include "platform/testing/coregraphics.h"
#include "platform/virtual_desktop.h"

namespace quillmar_host::tray {

class ScreenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        quillmar_platform::coregraphics::virtual_desktop().reset();
        app.pump();
        appkit::CLICKS.take();
    }
    void TearDown() override {
        for (auto& w : app.windows())
            w->close();
        app.pump();
        appkit::CLICKS.take();
    }

    quillmar_platform::appkit::Application& app = quillmar_platform::appkit::Application::shared();
    quillmar_platform::testing::Person person;
};

} // namespace quillmar_host::tray
