import pytest


@pytest.fixture
def db_dir(tmp_path):
    """Path (str) of a database directory that does not exist yet."""
    return str(tmp_path / "db")
