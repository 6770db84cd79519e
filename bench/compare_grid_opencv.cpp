// Polar unwrapping through the library's grid and OpenCV's cv::remap
// (bilinear) against cv::warpPolar on the same image and output size, one
// core. Not part of CI: the target exists only where CMake finds OpenCV
// (Debian: libopencv-dev) and is built only when named:
//   cmake --build build/default --target compare_grid_opencv
//   taskset -c 8,9 build/default/bin/compare_grid_opencv
// Both produce 2048 x 512 = 1M pixels of a 2048 x 2048 image: ours with the
// angle along 2048 columns and the depth along 512 rows, warpPolar with the
// radius along 512 columns and the angle along 2048 rows (its own layout).
// The planes and the outputs are allocated once, as a caller warping frame
// after frame keeps them (and, for comparison, afresh for every frame);
// reported are the medians of repeated runs.

#include <orbnlxf/orbnlxf.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRepeats = 50;
constexpr int kPolarFlags = int{cv::INTER_LINEAR} | int{cv::WARP_POLAR_LINEAR};

template <class F>
double medianMs(F &&f) {
    std::vector<double> times;
    for (int k = 0; k < kRepeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    cv::setNumThreads(1);
    cv::Mat noise(2048, 2048, CV_8UC1), image;
    cv::RNG rng(1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, image, cv::Size(), 3.0);
    const cv::Point2f centre(1024.0f, 1024.0f);
    const double outer = 1000.0;
    const int width = 2048, height = 512;
    const orbnlxf::Polar polar =
        orbnlxf::Polar::fromAnnulus(orbnlxf::Annulus{1024.0, 1024.0, 0.0, outer, 0.0, 6.283185307179586, 1, 0});

    cv::Mat mapX(height, width, CV_32FC1), mapY(height, width, CV_32FC1), ours, theirs;
    const auto grid = [&] {
        polar.mapUnwrap(width, height, {mapX.ptr<float>(), mapX.total()}, {mapY.ptr<float>(), mapY.total()},
                        mapX.step1());
    };
    const auto remap = [&] { cv::remap(image, ours, mapX, mapY, cv::INTER_LINEAR); };
    const auto warp = [&] {
        cv::warpPolar(image, theirs, cv::Size(height, width), centre, outer, kPolarFlags);
    };
    grid();
    remap();
    warp();
    const double gridMs = medianMs(grid), remapMs = medianMs(remap);
    const double oursMs = medianMs([&] {
        grid();
        remap();
    });
    // A caller that allocates the planes for every frame pays their pages too.
    const double freshMs = medianMs([&] {
        cv::Mat freshX(height, width, CV_32FC1), freshY(height, width, CV_32FC1);
        polar.mapUnwrap(width, height, {freshX.ptr<float>(), freshX.total()}, {freshY.ptr<float>(), freshY.total()},
                        freshX.step1());
        cv::remap(image, ours, freshX, freshY, cv::INTER_LINEAR);
    });
    const double theirsMs = medianMs(warp);
    std::printf("unwrap grid %dx%d:           %7.3f ms\n", width, height, gridMs);
    std::printf("cv::remap bilinear:              %7.3f ms\n", remapMs);
    std::printf("unwrap grid + cv::remap:         %7.3f ms\n", oursMs);
    std::printf("the same with fresh planes:      %7.3f ms\n", freshMs);
    std::printf("cv::warpPolar bilinear:          %7.3f ms\n", theirsMs);
    std::printf("ratio (ours / warpPolar):        %7.3f (fresh planes %.3f)\n", oursMs / theirsMs, freshMs / theirsMs);
    // Where both sample the same image, the pictures' means agree.
    std::printf("mean value ours %.2f, warpPolar %.2f\n", cv::mean(ours)[0], cv::mean(theirs)[0]);
    return 0;
}
