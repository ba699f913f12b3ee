"""The package as users get it: the wheel in a fresh virtual environment,
./run install's placement in a prefix, and the record.py example.

./run test sets QX5120_WHEEL (the wheel it built) and QX5120_NATIVE_BUILD
(the native build folder)."""
import csv
import os
import subprocess
import sys
import venv

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = ("import qx5120, sys\n"
         "p = qx5120.find_library()\n"
         "try:\n"
         "    qx5120.Device('COM0').open()\n"
         "except qx5120.PortError as e:\n"
         "    print(p); print(e.reports[0])\n")


def need(name):
    v = os.environ.get(name)
    if not v:
        pytest.skip(f"{name} is not set (./run test sets it)")
    return v


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    assert r.returncode == 0, f"{cmd}: exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r.stdout


def test_the_wheel_installs_into_a_fresh_venv_and_imports(tmp_path):
    wheel = need("QX5120_WHEEL")
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = str(env_dir / "bin" / "python")
    run([py, "-m", "pip", "install", "--no-index", "--quiet", wheel])
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QX5120_LIBRARY")}
    out = run([py, "-c", CHECK], cwd=tmp_path, env=env).splitlines()
    site = run([py, "-c", "import qx5120, os; print(os.path.dirname(qx5120.__file__))"], cwd=tmp_path, env=env).strip()
    assert out == [os.path.join(site, "lib", "libqx5120.so.1"), "QXCOM_Open : The port number(0) is invalid."]
    eps = run([py, "-c", "import importlib.metadata as m; print([e.value for e in m.entry_points(group='pytest11')])"],
              cwd=tmp_path, env=env)
    assert "qx5120.pytest_plugin" in eps


@pytest.mark.parametrize("kind", ["venv", "plain"])
def test_install_puts_the_package_where_the_prefixs_python_finds_it(tmp_path, kind):
    native = need("QX5120_NATIVE_BUILD")
    prefix = tmp_path / "prefix"
    env = dict(os.environ)
    env.pop("QX5120_LIBRARY", None)
    env.pop("PYTHONPATH", None)
    if kind == "venv":
        venv.EnvBuilder(with_pip=False).create(prefix)
        py = str(prefix / "bin" / "python3")
    else:
        py = "/usr/bin/python3"
    run(["cmake", "--install", native, "--prefix", str(prefix)])
    said = run([sys.executable, os.path.join(ROOT, "python", "install.py"), str(prefix)])
    if kind == "plain":
        hint = said.split("PYTHONPATH=")[1].rstrip(")\n")
        env["PYTHONPATH"] = hint
    out = run([py, "-c", CHECK], cwd=tmp_path, env=env).splitlines()
    assert out == [os.path.join(str(prefix), "lib", "libqx5120.so.1"), "QXCOM_Open : The port number(0) is invalid."]


def test_record_writes_the_csv_and_the_plot(qx5120_setup, tmp_path):
    if qx5120_setup.mode != "library":
        pytest.skip("record.py is run against the simulation library")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), QX_SIM_SETUP="model 1")
    out = run([sys.executable, os.path.join(ROOT, "examples", "python", "record.py"), "--count", "5",
               "--library", qx5120_setup.library, "--csv", "m.csv", "--plot", "m.png"], cwd=tmp_path, env=env)
    with open(tmp_path / "m.csv") as f:
        rows = list(csv.reader(f))
    assert rows[0][:2] == ["t_s", "status"] and len(rows) == 6
    assert all(r[1] == "1" for r in rows[1:])
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "matplotlib is not installed" in out
    else:
        assert (tmp_path / "m.png").stat().st_size > 0
