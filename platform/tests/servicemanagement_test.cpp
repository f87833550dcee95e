#include <gtest/gtest.h>

#include "platform/servicemanagement.h"

namespace sm = quillmar_platform::servicemanagement;

// The model's login item moves between its states as the Mac's does, and refuses the two calls
// that make no sense in a state with the service's own error.
TEST(LinuxServiceManagement, LoginItemRegistersAndUnregistersInMemory) {
    sm::LinuxServiceManagement service;
    ASSERT_TRUE(service.has_app_service_class());
    auto login = service.main_app_service();
    ASSERT_TRUE(login);
    EXPECT_EQ(login.get(), service.main_app_service().get()); // one item for the application
    EXPECT_EQ(login->status(), sm::Status::NotRegistered);

    auto gone = login->unregister_service();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().domain, sm::ERROR_DOMAIN);
    EXPECT_EQ(gone.error().code, sm::error_code::JOB_NOT_FOUND);
    EXPECT_EQ(login->status(), sm::Status::NotRegistered);

    ASSERT_TRUE(login->register_service());
    EXPECT_EQ(login->status(), sm::Status::Enabled);
    auto twice = login->register_service();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, sm::error_code::ALREADY_REGISTERED);
    EXPECT_FALSE(twice.error().localized_description.empty());
    EXPECT_EQ(login->status(), sm::Status::Enabled);

    ASSERT_TRUE(login->unregister_service());
    EXPECT_EQ(login->status(), sm::Status::NotRegistered);

    EXPECT_EQ(service.login_items_opened(), 0u);
    service.open_system_settings_login_items();
    EXPECT_EQ(service.login_items_opened(), 1u);
}
