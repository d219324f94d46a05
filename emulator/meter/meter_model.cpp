#include "meter/meter_model.h"

namespace orvo::meter {

struct MeterModel::Impl {
    MeterSettings settings;
    MeterClock clock;
};

MeterModel::MeterModel(MeterSettings settings, MeterClock clock)
    : impl_(new Impl{settings, std::move(clock)}) {}
MeterModel::~MeterModel() {
    delete impl_;
}
bool MeterModel::frameReady() {
    return false;
}
MeterFrame MeterModel::takeFrame() {
    return {};
}
MeterFrame MeterModel::peekFrame() {
    return {};
}

}  // namespace orvo::meter
