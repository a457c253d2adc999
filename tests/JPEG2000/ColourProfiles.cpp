/*
 * Builds ICC profiles in memory with Little CMS for the tests: a CMYK output profile whose A-to-B
 * table is sampled from a plain ink formula carried through sRGB into Lab, plus stock Lab and sRGB
 * profiles. Each builder hands its profile to Save, which serializes and closes it.
 */
#include "tests/JPEG2000/ColourProfiles.h"

#include <lcms2.h>

namespace {

// The first save call, with no buffer, only reports the size; the second fills the vector. The
// profile is closed whether or not saving succeeds, and a null handle or a failed save gives an
// empty vector.
std::vector<uint8_t> Save(cmsHPROFILE p) {
    cmsUInt32Number size = 0;
    std::vector<uint8_t> bytes;
    if (p && cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(p, bytes.data(), &size)) bytes.clear();
    }
    if (p) cmsCloseProfile(p);
    return bytes;
}

// CLUT sampler: CMYK in 0..65535 to the 16-bit Lab encoding of the plain colour.
int SamplePlainCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const auto toLab = static_cast<cmsHTRANSFORM>(cargo);
    // k is the light left after the black ink: full black (65535) gives k = 0, so every channel is
    // 0.
    const double k = 1.0 - in[3] / 65535.0;
    double rgb[3];
    for (int i = 0; i < 3; ++i)
        rgb[i] = (1.0 - in[i] / 65535.0) * k;
    cmsCIELab lab;
    cmsDoTransform(toLab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

} // namespace

std::vector<uint8_t> PlainCmykProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    if (!toLab) return {};
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 4, 3);
    // 17 grid points on each of the 4 ink axes, 3 Lab outputs per point.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, SamplePlainCmyk, toLab, 0);
    // The A curves, the grid and the B curves: the layout a v4 table takes.
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(pipe, cmsAT_END, clut);
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    // Deleted only after sampling, because the sampler uses this transform as its cargo.
    cmsDeleteTransform(toLab);

    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsWriteTag(p, cmsSigAToB0Tag, pipe);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(pipe);
    return Save(p);
}

std::vector<uint8_t> LabProfile() {
    return Save(cmsCreateLab4Profile(nullptr));
}

std::vector<uint8_t> SrgbProfile() {
    return Save(cmsCreate_sRGBProfile());
}
