// A GoogleMock logger, for tests that check the records a component writes.
#pragma once

#include <HBXLogger/IHBXLogger.h>

#include <gmock/gmock.h>

#include <string>

namespace TestSupport {

class MockLogger : public HBX::IHBXLogger
{
public:
    MOCK_METHOD(HBX::IHBXLogger&, getChildLogger, (const std::string& name), (override));
    MOCK_METHOD(bool, isWarningEnabled, (), (const, override));
    MOCK_METHOD(void, log,
                (HBX::LogLevel level, const std::string& text, const char* file, int line,
                 const char* function),
                (noexcept, override));
    MOCK_METHOD(bool, isSpacingDisabled, (), (const, override));
};

} // namespace TestSupport
