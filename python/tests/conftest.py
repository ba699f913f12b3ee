# The package's own tests: the fixtures come from its plugin (loaded with
# -p qx5120.pytest_plugin, or by its entry point when installed).
import os

import pytest


@pytest.fixture(autouse=True)
def _in_a_folder_with_the_parameter_file(tmp_path, monkeypatch):
    # The library reads .\QX5120Prms.ini at each start-up: a calibration of
    # 64 counts per g and no offsets.
    (tmp_path / "QX5120Prms.ini").write_text("AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n")
    monkeypatch.chdir(tmp_path)


def pytest_report_header(config):
    return f"qx5120 board: {config.getoption('--qx5120-board')}"
