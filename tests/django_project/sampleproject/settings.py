"""Settings of the sample shop project; environment variables let tests place its files."""

import os
from pathlib import Path

BASE_DIR = Path(__file__).resolve().parent.parent

SECRET_KEY = "sample-shop-not-a-secret"
DEBUG = False
ALLOWED_HOSTS = ["testserver", "localhost", "127.0.0.1"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "shop",
]

MIDDLEWARE = [
    "orvo.middleware.OrvoMiddleware",
    "django.middleware.common.CommonMiddleware",
]

ROOT_URLCONF = "sampleproject.urls"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": True,
        "OPTIONS": {},
    }
]

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": os.environ.get("SHOP_DB_PATH") or str(BASE_DIR / "db.sqlite3"),
    }
}

DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
USE_TZ = True

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "handlers": {"console": {"class": "logging.StreamHandler"}},
    "loggers": {"shop": {"handlers": ["console"], "level": "INFO"}},
}

# Where the shop fetches its supplier's stock list from.
SHOP_UPSTREAM_URL = os.environ.get("SHOP_UPSTREAM_URL", "http://127.0.0.1:9/stock")

ORVO_ENABLED = os.environ.get("SHOP_TRACE_REQUESTS", "1") != "0"
ORVO_DB_PATH = os.environ.get("ORVO_DB_PATH")
ORVO_ENGINE = os.environ.get("SHOP_ORVO_ENGINE")
TEST_RUNNER = "orvo.django_runner.OrvoTestRunner"
