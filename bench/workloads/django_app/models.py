from django.db import models


class Author(models.Model):
    name = models.CharField(max_length=100)

    class Meta:
        app_label = "django_app"

    def __str__(self):
        return self.name


class Book(models.Model):
    title = models.CharField(max_length=200)
    author = models.ForeignKey(Author, on_delete=models.CASCADE, related_name="books")
    pages = models.IntegerField()

    class Meta:
        app_label = "django_app"

    def __str__(self):
        return f"{self.title} ({self.pages} p.)"

    def is_long(self):
        return self.pages > 300
