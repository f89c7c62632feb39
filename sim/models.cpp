// One model per instrument family, with plausible identification data.
#include "sim/features.h"
#include "sim/sim_instrument.h"

namespace norvak::sim {
namespace {

Identity BaseIdentity(uint16_t typeCode, const char* name) {
    Identity id;
    id.typeCode = typeCode;
    id.name = name;
    return id;
}

// Portable data logger: 8 analogue, 4 frequency/pulse, 4 switching inputs, 4 MB memory,
// the model whose firmware can be updated over USB.
class Model7140 : public SimInstrument {
public:
    Model7140() : SimInstrument(Make()) {}
    static Identity Make() {
        Identity id = BaseIdentity(0x7140, "NORVAK DL 7140");
        id.variantCode = 1;
        id.firmwareVersion = 0x0104;
        id.sendBufferSize = 1000;
        id.receiveBufferSize = 50;
        id.seriesSupport = 1;
        id.takt = 1e-6f;
        id.valueFormat = 1;
        id.countWidth = 2;
        id.channelCountA = 8;
        id.channelCountB = 4;
        id.channelCountC = 4;
        id.channelCountD = 2;
        id.recordSizeCode = 0x12;
        id.minOnlineRate = 1;
        id.memorySize = 4u << 20;
        id.pgsrValue = 0x00010040;
        id.pcrText = "Calibrated 2026-03-14 Lab 2";
        return id;
    }
};

// Mobile CAN logger with filter settings.
class Model93B0 : public SimInstrument {
public:
    Model93B0() : SimInstrument(Make()) {}
    static Identity Make() {
        Identity id = BaseIdentity(0x93B0, "NORVAK CAN 93B0");
        id.variantCode = 2;
        id.firmwareVersion = 0x0210;
        id.sendBufferSize = 2000;
        id.receiveBufferSize = 256;
        id.seriesSupport = 1;
        id.takt = 2.5e-7f;
        id.valueFormat = 2;
        id.countWidth = 4;
        id.featureFlags = 0x08;
        id.channelCountA = 8;
        id.channelCountB = 4;
        id.channelCountC = 12;
        id.recordSizeCode = 0x22;
        id.minOnlineRate = 1;
        id.memorySize = 64u << 20;
        id.pgsrValue = 0x93B00001;
        id.pcrText = "CAN 500k";
        return id;
    }
};

// Laboratory unit: CAN channels from channel 26, filter settings, large memory.
class ModelA4D0 : public SimInstrument {
public:
    ModelA4D0() : SimInstrument(Make()) {}
    static Identity Make() {
        Identity id = BaseIdentity(0xA4D0, "NORVAK LAB A4D0");
        id.variantCode = 3;
        id.firmwareVersion = 0x0305;
        id.sendBufferSize = 4000;
        id.receiveBufferSize = 512;
        id.seriesSupport = 1;
        id.takt = 1e-7f;
        id.valueFormat = 2;
        id.countWidth = 4;
        id.featureFlags = 0x08;
        id.channelCountA = 16;
        id.channelCountB = 8;
        id.channelCountC = 2;
        id.channelCountD = 14;
        id.recordSizeCode = 0x22;
        id.minOnlineRate = 1;
        id.memorySize = 256u << 20;
        id.pgsrValue = 0xA4D00003;
        id.pcrText = "LAB A4D0 rev C";
        return id;
    }
};

// Compact measuring unit with the raw actual-value query.
class Model5E0C : public SimInstrument {
public:
    Model5E0C() : SimInstrument(Make()) {}
    static Identity Make() {
        Identity id = BaseIdentity(0x5E0C, "NORVAK MU 5E0C");
        id.variantCode = 0;
        id.firmwareVersion = 0x0120;
        id.sendBufferSize = 500;
        id.receiveBufferSize = 64;
        id.takt = 1e-6f;
        id.valueFormat = 1;
        id.channelCountA = 4;
        id.channelCountB = 2;
        id.minOnlineRate = 10;
        id.pgsrValue = 0x5E0C0000;
        return id;
    }
};

// The 0x72A0 family (0x72A0 to 0x72A6 share one command set). Measuring units without a
// recording memory: the library has no memory parameter layout for them, so they
// report no series support and no memory.
class Model72A0 : public SimInstrument {
public:
    explicit Model72A0(uint16_t typeCode) : SimInstrument(Make(typeCode)) {}
    static Identity Make(uint16_t typeCode) {
        Identity id = BaseIdentity(typeCode, "NORVAK MULTILOG 72A");
        id.name += "0123456789ABCDEF"[typeCode & 0xF];
        id.variantCode = static_cast<uint16_t>(typeCode & 0xF);
        id.firmwareVersion = 0x2063;
        id.sendBufferSize = 1000;
        id.receiveBufferSize = 100;
        id.takt = 1e-6f;
        id.valueFormat = 1;
        id.countWidth = 2;
        id.channelCountA = 6;
        id.channelCountB = 2;
        id.channelCountC = 2;
        id.channelCountD = 1;
        id.recordSizeCode = 0x13;
        id.minOnlineRate = 2;
        id.pgsrValue = 0x72A00000u | (typeCode & 0xF);
        id.pcrText = "MULTILOG";
        return id;
    }
};

// Hand-held recorder.
class Model71C0 : public SimInstrument {
public:
    Model71C0() : SimInstrument(Make()) {}
    static Identity Make() {
        Identity id = BaseIdentity(0x71C0, "NORVAK HANDY 71C0");
        id.variantCode = 66;
        id.firmwareVersion = 0x0111;
        id.sendBufferSize = 800;
        id.receiveBufferSize = 50;
        id.seriesSupport = 1;
        id.takt = 1e-6f;
        id.valueFormat = 1;
        id.countWidth = 2;
        id.channelCountA = 2;
        id.channelCountB = 1;
        id.channelCountC = 1;
        id.recordSizeCode = 0x12;
        id.minOnlineRate = 10;
        id.memorySize = 1u << 20;
        id.pgsrValue = 0x71C00000;
        id.pcrText = "HANDY";
        return id;
    }
};

}  // namespace

namespace {

std::unique_ptr<SimInstrument> MakeModel(uint16_t typeCode) {
    switch (typeCode) {
        case 0x7140:
            return std::make_unique<Model7140>();
        case 0x93B0:
            return std::make_unique<Model93B0>();
        case 0xA4D0:
            return std::make_unique<ModelA4D0>();
        case 0x5E0C:
            return std::make_unique<Model5E0C>();
        case 0x71C0:
            return std::make_unique<Model71C0>();
        default:
            if ((typeCode & 0xFFF0) == 0x72A0) return std::make_unique<Model72A0>(typeCode);
            // Any other code: an instrument of an unknown kind that identifies with it.
            return std::make_unique<SimInstrument>(BaseIdentity(typeCode, "UNKNOWN"));
    }
}

}  // namespace

std::unique_ptr<SimInstrument> MakeInstrument(uint16_t typeCode) {
    std::unique_ptr<SimInstrument> instrument = MakeModel(typeCode);
    AttachFeatures(*instrument);
    return instrument;
}

}  // namespace norvak::sim
