"""Requests and reference computations shared by the evaluation tests."""
import copy
import json
import pathlib
import urllib.request

import numpy as np

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL_1953 = json.loads((ROOT / "devstack" / "fixtures" / "models" / "1953.json").read_text(encoding="utf-8"))
SAMPLE = json.loads(quorvel.info_str)
ENGINE_KEYS = ("number_sample", "Limit_Value", "number_fault_variable", "low_f", "high_f", "Test_Type", "K")
ONE_DAY = "2019-10-31 20:17:47,2019-11-01 20:17:47"


def sample_request(time=ONE_DAY, **changes):
    """The built-in sample over a shorter history, with `changes` applied (None deletes)."""
    info = copy.deepcopy(SAMPLE)
    info["Test_Data"]["time"] = time
    for key, value in changes.items():
        if value is None:
            info.pop(key, None)
        else:
            info[key] = value
    return info


def cleaning_only(**changes):
    """A request that ends right after the cleaning answer: the engine's keys are missing."""
    return sample_request(**{k: None for k in ENGINE_KEYS}, **changes)


def fetch_clear_data(service, target):
    """The answer to the same request target, fetched and decoded the plain way."""
    with urllib.request.urlopen(f"http://{service.address}{target}") as r:
        doc = json.loads(r.read().decode("utf-8"))
    return np.array(doc["ClearData"], dtype=np.float64).T, doc


def pca_direct(model_info, locked, data, info):
    """pca called as the evaluation calls it, on the given data."""
    return quorvel.pca(model_info, locked, data, info["number_sample"], info["number_fault_variable"],
                       [float(x) for x in info["low_f"].split(",")], [float(x) for x in info["high_f"].split(",")],
                       info["Test_Type"], info["Limit_Value"], info["K"])


def db_vars(server):
    """The model-store settings that point a child process at the SQL Server stand-in `server`."""
    return dict(QUORVEL_DB_HOST=f"127.0.0.1:{server.port}", QUORVEL_DB_USER=server.user,
                QUORVEL_DB_PASSWORD=server.password, QUORVEL_DB_NAME="alert")
