// The Windows Credential Manager as the keeper of team servers' passwords
// (password_keeper.h): one generic credential per server, port, database and
// user, kept for the signed-in user on this computer (not roaming with a
// domain profile). The credential's blob is the password's UTF-8 bytes.

#include <windows.h>
#include <wincred.h>

#include <cstring>

#include "common/platform.h"
#include "store/password_keeper.h"

namespace collector {
namespace {

// Builds the reason text, e.g. "cannot keep the password in the Windows Credential Manager (error
// 5)" for error 5.
std::string errorText(const char* what, DWORD error) {
    return std::string(what) + " in the Windows Credential Manager (error " +
           std::to_string(error) + ")";
}

// keep, kept and forget name the credential by credentialName(server, prefix_). For the same
// server and prefix they therefore address the same entry, and CredWriteW replaces an existing
// one.
class CredentialManagerKeeper final : public PasswordKeeper {
public:
    explicit CredentialManagerKeeper(std::string prefix) : prefix_(std::move(prefix)) {}

    bool keep(const TeamServer& server, const std::string& password, std::string& why) override {
        // A password longer than the blob limit is refused before anything is written.
        if (password.size() > static_cast<std::size_t>(CRED_MAX_CREDENTIAL_BLOB_SIZE)) {
            why = "the password is longer than the Windows Credential Manager keeps (" +
                  std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) + " bytes)";
            return false;
        }
        std::wstring name = platform::widen(credentialName(server, prefix_));
        std::wstring user = platform::widen(server.user);
        std::wstring comment = L"collector: password of a team store";
        // The blob is a copy because CredentialBlob takes a non-const pointer. The copy is wiped
        // after the write.
        std::string blob = password;
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = name.data();
        cred.Comment = comment.data();
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // An empty user leaves UserName null instead of an empty string.
        cred.UserName = user.empty() ? nullptr : user.data();
        const bool written = CredWriteW(&cred, 0) != 0;
        // GetLastError is read before SecureZeroMemory and errorText run, so the code reported is
        // the one from CredWriteW.
        const DWORD error = written ? 0 : GetLastError();
        SecureZeroMemory(blob.data(), blob.size());
        if (!written) why = errorText("cannot keep the password", error);
        return written;
    }

    std::optional<std::string> kept(const TeamServer& server) const override {
        const std::wstring name = platform::widen(credentialName(server, prefix_));
        PCREDENTIALW cred = nullptr;
        // A failed read, including no credential under that name, gives nullopt.
        if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
        std::string password(reinterpret_cast<const char*>(cred->CredentialBlob),
                             cred->CredentialBlobSize);
        // The buffer that CredReadW returned is wiped before CredFree, so the password stays only
        // in the returned string.
        if (cred->CredentialBlob && cred->CredentialBlobSize)
            SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
        return password;
    }

    bool forget(const TeamServer& server, std::string& why) override {
        const std::wstring name = platform::widen(credentialName(server, prefix_));
        if (CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return true;
        const DWORD error = GetLastError();
        // A missing credential counts as forgotten, so forget succeeds for a server whose password
        // was never kept.
        if (error == ERROR_NOT_FOUND) return true;
        why = errorText("cannot remove the kept password", error);
        return false;
    }

    std::string location(const TeamServer& server) const override {
        // Handed to libpq in memory, for this connection only.
        return serverLocation(server, {}, kept(server).value_or(std::string()));
    }

private:
    std::string prefix_;
};

}  // namespace

std::unique_ptr<PasswordKeeper> credentialManagerKeeper(const std::string& prefix) {
    return std::make_unique<CredentialManagerKeeper>(prefix);
}

}  // namespace collector
