#pragma once
// The registry accessor: one key of the per-user registry at a time.

#include "platform/registry/winreg.h"

#include <QString>

#include <string>

struct TRegDataInfo {
    DWORD RegData = REG_NONE;
    int DataSize = 0;
};

class TRegistry {
public:
    TRegistry() = default;
    ~TRegistry() { CloseKey(); }
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey = HKEY_CURRENT_USER;
    REGSAM Access = KEY_ALL_ACCESS;

    // A leading backslash means from the root; otherwise under the current key.
    bool OpenKey(const QString& key, bool canCreate);
    void CloseKey();

    bool GetDataInfo(const QString& name, TRegDataInfo& info) const;
    // Raises ERegistryException for a value of the wrong type or size.
    int ReadBinaryData(const QString& name, void* buffer, int bufferSize) const;
    void WriteBinaryData(const QString& name, const void* buffer, int bufferSize);
    // A value as stored, of any type: false when there is none.
    bool ReadRawData(const QString& name, DWORD& type, std::string& bytes) const;
    // Raises ERegistryException when the value cannot be written.
    void WriteRawData(const QString& name, DWORD type, const std::string& bytes);

private:
    HKEY currentKey_ = nullptr;
};
