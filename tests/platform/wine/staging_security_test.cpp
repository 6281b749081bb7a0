// The staging directory's security descriptor as Windows itself reads it:
// the very bytes the setup passes to CreateDirectoryW, converted to SDDL by
// ADVAPI32 (which this test may import; the setup may not). What a created
// directory ends up with is not checked here: Wine 8 does not apply the
// descriptor given to CreateDirectoryW (it reports its default DACL, full
// control for SYSTEM and the user, whatever was passed).
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h relies on what windows.h defines.
#include <sddl.h>

#include <string>

#include "util/staging.h"

namespace {

// A protected DACL ("P"), three access-allowed ACEs inherited by objects and
// containers ("OICI") with FILE_ALL_ACCESS ("FA"): SYSTEM, Administrators,
// OWNER RIGHTS. Nothing else: no owner, group or SACL part.
constexpr wchar_t EXPECTED_SDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

std::wstring to_sddl(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                              &text, nullptr)) {
        ADD_FAILURE() << "conversion failed, error " << GetLastError();
        return L"";
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(StagingSecurityTest, DescriptorBytesReadAsAProtectedDaclOfThreeFullControlGrants) {
    PSECURITY_DESCRIPTOR descriptor =
        const_cast<uint8_t*>(static_cast<const uint8_t*>(STAGING_SECURITY_DESCRIPTOR));
    ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
    EXPECT_EQ(GetSecurityDescriptorLength(descriptor), STAGING_SECURITY_DESCRIPTOR_SIZE);
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    EXPECT_EQ(narrow(to_sddl(descriptor, all)), narrow(EXPECTED_SDDL));
}

}  // namespace
