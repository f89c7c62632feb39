// A firmware file for the virtual 0x7140, for the tests that start an update beside other
// work: its model and version markers in filler bytes, in the system's temporary folder
// under a name of its own. The file goes when the object does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace norvak::test {

class FirmwareFile {
public:
    explicit FirmwareFile(size_t size) {
        std::vector<uint8_t> image(size);
        // Neighbouring bytes differ by 7, so no marker appears by chance.
        for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(3 + 7 * i);
        const std::string head = "_QV_DeviceKennung:KR7140 _QV_Version:2.10";
        std::memcpy(image.data() + 16, head.c_str(), head.size() + 1);
        std::random_device rd;
        path_ = (std::filesystem::temp_directory_path() /
                 ("norvak_update_" + std::to_string(rd()) + "_" + std::to_string(rd()) + ".bin"))
                    .string();
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    }
    ~FirmwareFile() { std::remove(path_.c_str()); }
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    const char* Path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace norvak::test
