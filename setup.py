"""Builds the extension orbnlxf._orbnlxf with the project's CMake.

setuptools calls build_ext, which configures a lean build (the library, its
stand-ins and the extension: no tests, benchmarks, examples or fuzz targets),
builds it and installs the Python component into the package's build folder:
the extension and the shared libraries it links, side by side, found through
a run path of $ORIGIN. The wheel so made needs no build tree.

Environment:
  ORB_CMAKE_ARGS    extra configure arguments, split on white space
                    (-DORB_MTHC_LEVELS=... for fewer dense-kernel levels)
  CMAKE_GENERATOR   the generator (default: Ninja)
  CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs (default: the cores available)
"""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version():
    text = (ROOT / "include" / "orbnlxf" / "version.h").read_text()
    parts = [re.search(rf"#define ORBNLXF_VERSION_{p} (\d+)", text).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DORB_BUILD_PYTHON=ON", "-DORB_PYTHON_BUNDLE_LIBS=ON",
            f"-DORB_PYTHON_INSTALL_DIR={package_dir.parent}",
            "-DORB_BUILD_TESTS=OFF", "-DORB_BUILD_BENCH=OFF", "-DORB_BUILD_EXAMPLES=OFF",
            "-DORB_BUILD_FUZZ=OFF", "-DORB_INSTALL=OFF",
        ]
        if not os.environ.get("CMAKE_GENERATOR") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("ORB_CMAKE_ARGS", ""))
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cores or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "orbnlxf_python", "-j", jobs], check=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--component", "python"], check=True)


setup(
    version=version(),
    ext_modules=[CMakeExtension("orbnlxf._orbnlxf")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
