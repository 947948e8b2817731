/*
 * Tests the module's general entry points, its mapping of PC/SC results and the layout of its
 * function list. The ModuleTest cases call the module inside the test program, with three PC/SC
 * calls replaced by fakes that share two globals: the result to give and the contexts released.
 * The LoadedModule case opens the built shared library instead and compares its function list with
 * its exported symbols. Module state is global to the process, so each ModuleTest case finalizes
 * the module before and after it runs.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pcsc.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SCardError.h"

namespace {

// The fakes are plain functions behind a table of pointers and have no object to keep state in, so
// a test sets the outcome through this global. SetUp puts it back to success.
LONG g_establishResult = SCARD_S_SUCCESS;
LONG FakeEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    // The context is written on success only. The value 0x1234 is what the tests later look for in
    // g_hSCardContext and g_released.
    if (g_establishResult == SCARD_S_SUCCESS) *context = 0x1234;
    return g_establishResult;
}
// Contexts in the order of their release, so that a test can tell a missing release from a double
// one.
std::vector<SCARDCONTEXT> g_released;
LONG FakeRelease(SCARDCONTEXT context) {
    g_released.push_back(context);
    return SCARD_S_SUCCESS;
}
LONG FakeCancel(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

// Every test starts from an uninitialised module over a PC/SC stand-in.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting from the real table keeps an entry filled even where no fake replaces it.
        api_ = RealPcscApi();
        api_.EstablishContext = FakeEstablish;
        api_.ReleaseContext = FakeRelease;
        api_.Cancel = FakeCancel;
        SetPcscApi(&api_);
        g_establishResult = SCARD_S_SUCCESS;
        // Ends whatever an earlier test left initialized; the result does not matter, as it is an
        // error when nothing was running. The fakes are already in place, and g_released is
        // cleared afterwards so that a release made here is not counted in the test.
        C_Finalize(nullptr);
        g_released.clear();
        ASSERT_EQ(C_GetFunctionList(&list_), CKR_OK);
    }
    void TearDown() override {
        // Finalizes while the fakes are still installed, because the module holds a pointer to
        // api_, which ends with this fixture.
        C_Finalize(nullptr);
        SetPcscApi(nullptr);
    }
    PcscApi api_{};
    CK_FUNCTION_LIST_PTR list_ = nullptr;
};

// The positions of the 31 entries the module does not offer (0 = C_Initialize).
const int kUnsupported[] = {9,  10, 16, 17, 21, 23, 29, 30, 31, 32, 35, 36, 37, 38, 39, 40,
                            41, 46, 47, 52, 53, 54, 55, 56, 57, 58, 60, 61, 62, 65, 66};

using AnyEntry = CK_RV (*)();
AnyEntry Entry(CK_FUNCTION_LIST_PTR list, int index) {
    // The entries follow the version field as one array of function pointers.
    AnyEntry entries[68];
    // Copies 68 pointers starting at C_Initialize, so index 0 is C_Initialize and index 67 is
    // C_WaitForSlotEvent.
    std::memcpy(entries, &list->C_Initialize, sizeof entries);
    return entries[index];
}

TEST_F(ModuleTest, UnsupportedEntriesBeforeAndAfterInitialize) {
    // Catches an index added to or lost from the table by accident.
    static_assert(sizeof kUnsupported / sizeof kUnsupported[0] == 31);
    for (int index : kUnsupported) {
        // The initialization check comes before the answer that a function is not supported: the
        // same entries give the other code once the module is initialized.
        EXPECT_EQ(Entry(list_, index)(), CKR_CRYPTOKI_NOT_INITIALIZED) << index;
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    for (int index : kUnsupported) {
        EXPECT_EQ(Entry(list_, index)(), CKR_FUNCTION_NOT_SUPPORTED) << index;
    }
    EXPECT_EQ(list_->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ModuleTest, BeforeInitialize) {
    CK_INFO info;
    CK_ULONG count = 0;
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Encrypt(1, nullptr, 0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The exception among these calls: it reports that it is not supported even before
    // initialization. That is why its position, 63, is not in kUnsupported.
    EXPECT_EQ(C_SeedRandom(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    // The function list is available without initialization, as SetUp relies on, so a null pointer
    // is reported as a bad argument.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, InitializeFinalizeCycle) {
    CK_C_INITIALIZE_ARGS inconsistent = {};
    // The module accepts these arguments as they are. The callback address is not callable, so the
    // test would crash if the module used it.
    inconsistent.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(0x1);  // only one callback
    inconsistent.flags = 0xFFFF;
    EXPECT_EQ(C_Initialize(&inconsistent), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(g_hSCardContext.load(), 0U);
    // Exactly one release, of the very context that the fake handed out.
    EXPECT_EQ(g_released, std::vector<SCARDCONTEXT>{0x1234});
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(g_hSCardContext.load(), 0x1234U);
}

TEST_F(ModuleTest, FailedPcscStartStillInitialises) {
    g_establishResult = static_cast<LONG>(SCARD_E_NO_SERVICE);
    // The error is returned, yet the module counts as initialized from here on: C_GetInfo works
    // and a second C_Initialize is refused until C_Finalize has run.
    EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_EQ(g_hSCardContext.load(), 0U);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(ModuleTest, GetInfoContents) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    // A fill other than zero or blank makes any byte that C_GetInfo leaves unwritten show up in
    // the comparisons.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    // The text fields are 32 bytes, padded with blanks and without a terminating zero: 8
    // characters and 24 blanks. The strings below are therefore built with an explicit length.
    const std::string padded = "VORK-ZEW" + std::string(24, ' ');
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), padded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), padded);
    EXPECT_EQ(info.flags, 0U);
    EXPECT_EQ(info.libraryVersion.major, 0);
    EXPECT_EQ(info.libraryVersion.minor, 1);
}

TEST_F(ModuleTest, FinalizeWaitsForSlotEventWaitersOnly) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Raising the counter by hand plays a thread blocked in C_WaitForSlotEvent. It does not fall
    // during the call, so C_Finalize waits its full time and then still succeeds.
    ++g_slotEventWaiters;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
    // The counter is global; left raised, it would slow down the C_Finalize of later tests.
    --g_slotEventWaiters;
}

TEST(SCardErrorToCKR, MapsEveryNamedResult) {
    const struct {
        unsigned long pcsc;
        CK_RV rv;
    } cases[] = {
        {SCARD_S_SUCCESS, CKR_OK},
        {SCARD_E_NO_MEMORY, CKR_HOST_MEMORY},
        {SCARD_E_UNKNOWN_READER, CKR_SLOT_ID_INVALID},
        {SCARD_E_READER_UNAVAILABLE, CKR_SLOT_ID_INVALID},
        {SCARD_E_NO_SMARTCARD, CKR_TOKEN_NOT_PRESENT},
        {SCARD_W_REMOVED_CARD, CKR_TOKEN_NOT_PRESENT},
        {SCARD_E_NOT_READY, CKR_DEVICE_ERROR},
        {SCARD_E_READER_UNSUPPORTED, CKR_DEVICE_ERROR},
        {SCARD_E_TIMEOUT, CKR_GENERAL_ERROR},
        {SCARD_E_NO_SERVICE, CKR_GENERAL_ERROR},
        {SCARD_F_INTERNAL_ERROR, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        // Prints a failing code in hexadecimal, the way the PC/SC headers write it.
        EXPECT_EQ(SCardErrorToCKR(static_cast<long>(c.pcsc)), c.rv) << std::hex << c.pcsc;
    }
}

// The built shared library, loaded as any client loads it.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's function references at once, so an unresolved one fails
        // here and not in the middle of a test. RTLD_LOCAL keeps its symbols from being used to
        // resolve those of libraries loaded later.
        handle_ = dlopen(VORKZEW_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there is no handle to close.
        if (handle_) dlclose(handle_);
    }
    void* handle_ = nullptr;
};

TEST_F(LoadedModule, FunctionListFollowsTheStandardOrder) {
    static const char* const kOrder[68] = {
        "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
        "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo",
        "C_InitToken", "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession",
        "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState",
        "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
        "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
        "C_FindObjects", "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate",
        "C_EncryptFinal", "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
        "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal",
        "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
        "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
        "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate",
        "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
        "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
        "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
        "C_WaitForSlotEvent"};
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    for (int i = 0; i < 68; ++i) {
        void* exported = dlsym(handle_, kOrder[i]);
        EXPECT_NE(exported, nullptr) << kOrder[i];
        // Comparing addresses by name finds two swapped entries of the same signature, which the
        // compiler would accept.
        EXPECT_EQ(reinterpret_cast<void*>(Entry(list, i)), exported) << kOrder[i];
    }
}

}  // namespace
