import pytest
from pemu import plugins


@pytest.mark.parametrize("config", [None, {}, {"plugins": True}, {"other": 1}])
def test_builtin_entries(config):
    assert plugins.load_plugin_data(config) == [dict(e) for e in plugins.BUILTIN_PLUGINS]
    assert isinstance(plugins.load_plugin_data(config), list)


def test_plugins_off(monkeypatch):
    entry = {"co_names": ["f"], "path_fragment": "/x/", "call_type": "c", "return_type": "r"}
    monkeypatch.setattr(plugins, "BUILTIN_PLUGINS", (entry,))
    assert plugins.load_plugin_data({"plugins": False}) == []
    assert plugins.load_plugin_data({}) == [entry]


def test_entries_are_fresh_copies(monkeypatch):
    entry = {"co_names": ["f"], "path_fragment": "/x/", "call_type": "c", "return_type": "r"}
    monkeypatch.setattr(plugins, "BUILTIN_PLUGINS", (entry,))
    first = plugins.load_plugin_data({})
    first[0]["path_fragment"] = "changed"
    first.append({})
    assert plugins.load_plugin_data({}) == [entry]


def test_config_must_be_mapping():
    with pytest.raises(TypeError):
        plugins.load_plugin_data(["plugins"])
