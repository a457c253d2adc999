#pragma once
// A per-user key/value store standing in for the registry's HKEY_CLASSES_ROOT.
// It lives in $XDG_CONFIG_HOME/pelmora/registry (PELMORA_REGISTRY overrides the
// path); key paths keep the registry's backslash form, the empty value name is
// the key's default value.
#include "platform/Exception.h"

#include <map>
#include <optional>
#include <string>

namespace pelmora {

// "Failed to set data for '<name>'", with the store's path and the reason.
class ERegistryError : public Exception {
public:
    ERegistryError(std::string message, std::string storePath, std::string reason)
        : Exception(std::move(message)), StorePath(std::move(storePath)),
          Reason(std::move(reason)) {}
    std::string StorePath;
    std::string Reason;
};

class TRegistry {
public:
    TRegistry();
    explicit TRegistry(std::string storePath);

    static std::string DefaultStorePath();
    const std::string& StorePath() const { return FPath; }

    // Selects a key; the key exists once a value is written to it.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey() { FKey.clear(); }
    // Raises ERegistryError "Failed to set data for '<name>'" when the store cannot be written.
    void WriteString(const std::string& name, const std::string& value);
    std::optional<std::string> ReadString(const std::string& name) const;

private:
    using Store = std::map<std::string, std::map<std::string, std::string>>;
    Store Load() const;
    std::string FPath;
    std::string FKey;
};

} // namespace pelmora
